// The server's default lists.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITHOUT_DATA(listAllFilterLevels)
ZOLT_OPERATION_WITHOUT_DATA(listAllRoles)
ZOLT_OPERATION_WITHOUT_DATA(listAllAppCategories)
ZOLT_OPERATION_WITHOUT_DATA(listAllAppCohorts)
ZOLT_OPERATION_WITHOUT_DATA(listAllWebCategories)
ZOLT_OPERATION_WITHOUT_DATA(listAllReportTypes)
ZOLT_OPERATION_WITHOUT_DATA(listAllReportFrequencies)

}  // namespace zolt
