// Dashboards and a child's requests.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(getParentDashboardSummary)
ZOLT_OPERATION_WITH_DATA(getDashboardActivityTimeline)
ZOLT_OPERATION_WITH_DATA(getDashboardActivityTimelineVideos)
ZOLT_OPERATION_WITH_DATA(getChildDashboardSummary)
ZOLT_OPERATION_WITH_DATA(requestGraceTime)
ZOLT_OPERATION_WITH_DATA(requestGraceTimeSessionlessCall)
ZOLT_OPERATION_WITH_DATA(extendSchedule)
ZOLT_OPERATION_WITH_DATA(requestApps)
ZOLT_OPERATION_WITH_DATA(getChildDashboardUrl)

}  // namespace zolt
