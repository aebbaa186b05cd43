// From the older edition's records; the account's without a session, named by "uuid".

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(migrateAccount)
ZOLT_OPERATION_WITH_DATA(migrateDevice)

}  // namespace zolt
