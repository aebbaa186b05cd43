#include "KavloWebServices/DataTypes/WSMindfulnessScore.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessScore::propertyNames() const {
    static const std::vector<std::string> names{"mindfulnessScore", "mindfulnessColor", "mindfulnessValue"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessScore)

}  // namespace kws
