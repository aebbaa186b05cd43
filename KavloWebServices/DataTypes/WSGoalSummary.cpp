#include "KavloWebServices/DataTypes/WSGoalSummary.h"

namespace kws {

const std::vector<std::string>& WSGoalSummary::propertyNames() const {
    static const std::vector<std::string> names{"summaryCount", "category"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSGoalSummary)

}  // namespace kws
