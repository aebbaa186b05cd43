// Children (managed users); their activities are reported without a session.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITHOUT_DATA(listAllManagedUsers)
ZOLT_OPERATION_WITH_DATA(addManagedUser)
ZOLT_OPERATION_WITH_DATA(updateManagedUser)
ZOLT_OPERATION_WITH_DATA(deleteManagedUser)
ZOLT_OPERATION_WITH_DATA(addManagedUserActivities)

}  // namespace zolt
