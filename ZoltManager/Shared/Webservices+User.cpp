// Users of the parent's account.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITHOUT_DATA(listAllUsers)
ZOLT_OPERATION_WITH_DATA(addUser)
ZOLT_OPERATION_WITH_DATA(updateUser)
ZOLT_OPERATION_WITH_DATA(deleteUser)
ZOLT_OPERATION_WITH_DATA(updateAssociateUsers)
ZOLT_OPERATION_WITH_DATA(updateDisassociateUsers)
ZOLT_OPERATION_WITH_DATA(updateUserPassword)
ZOLT_OPERATION_WITH_DATA(resetUserPassword)
ZOLT_OPERATION_WITH_DATA(updateAccountStatus)

}  // namespace zolt
