#include "KavloWebServices/DataTypes/WSManagedUserTaskSummary.h"

namespace kws {

const std::vector<std::string>& WSManagedUserTaskSummary::propertyNames() const {
    static const std::vector<std::string> names{"totalTasks",     "totalRewards", "taskSummaryStatus", "activeCount",
                                                "completedCount", "expiredCount", "pendingCount"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSManagedUserTaskSummary)

}  // namespace kws
