#include "KavloWebServices/DataTypes/WSHappinessSummary.h"

namespace kws {

const std::vector<std::string>& WSHappinessSummary::propertyNames() const {
    static const std::vector<std::string> names{"happinessResponses", "avgScore", "HappinessUserSettings"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSHappinessSummary)

}  // namespace kws
