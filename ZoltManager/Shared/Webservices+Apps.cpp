// A child's apps.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(listAllAppsForManagedUser)
ZOLT_OPERATION_WITH_DATA(updateAppsForManagedUser)
ZOLT_OPERATION_WITH_DATA(duplicateSettings)
ZOLT_OPERATION_WITH_DATA(searchApps)

}  // namespace zolt
