#include "KavloWebServices/DataTypes/WSMindfulnessSessionSummary.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessSessionSummary::propertyNames() const {
    static const std::vector<std::string> names{"totalSessions",  "totalRewards", "totalCount",
                                                "totalTimeSpent", "level",        "GoalSummaries"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessSessionSummary)

}  // namespace kws
