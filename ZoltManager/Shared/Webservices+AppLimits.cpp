// A child's app time limits.

#include "ZoltManager/Private/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(listAllAppLimits)
ZOLT_OPERATION_WITH_DATA(updateAppLimit)

}  // namespace zolt
