#include "KavloWebServices/DataTypes/WSReward.h"

namespace kws {

const std::vector<std::string>& WSReward::propertyNames() const {
    static const std::vector<std::string> names{"minutes"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSReward)

}  // namespace kws
