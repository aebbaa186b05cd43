// Screen-time usage (without a session), schedules and summaries. resumeScreentime goes without data too.

#include "ZoltManager/Shared/ZoltOperationWrappers.h"

namespace zolt {

ZOLT_OPERATION_WITH_DATA(updateScreentimeUsage)
ZOLT_OPERATION_WITH_DATA(updateMDMEnd)
ZOLT_OPERATION_WITH_DATA(updateAppUsage)
ZOLT_OPERATION_WITH_DATA(listAllSchedules)
ZOLT_OPERATION_WITH_DATA(addSchedule)
ZOLT_OPERATION_WITH_DATA(updateSchedule)
ZOLT_OPERATION_WITH_DATA(deleteSchedule)
ZOLT_OPERATION_WITH_DATA(getParentScreentimeSummary)
ZOLT_OPERATION_WITH_DATA(getChildScreentimeSummary)
ZOLT_OPERATION_WITH_DATA(updateVacationMode)
ZOLT_OPERATION_WITH_DATA(updateFreeTime)
ZOLT_OPERATION_WITH_DATA(pauseScreentime)
ZOLT_OPERATION_WITH_DATA(resumeScreentime)
ZOLT_OPERATION_WITH_DATA(adjustScreentime)

}  // namespace zolt
