#include "KavloWebServices/DataTypes/WSOverallScore.h"

namespace kws {

const std::vector<std::string>& WSOverallScore::propertyNames() const {
    static const std::vector<std::string> names{"overallScore", "overallColor"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSOverallScore)

}  // namespace kws
