// A child's app time limits.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(listAllAppLimits)
ZOLT_OPERATION_WITH_DATA(updateAppLimit)

}  // namespace zolt
