#include "KavloWebServices/DataTypes/WSHappinessScore.h"

namespace kws {

const std::vector<std::string>& WSHappinessScore::propertyNames() const {
    static const std::vector<std::string> names{"happinessColor", "happinessScore", "happinessValue"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSHappinessScore)

}  // namespace kws
