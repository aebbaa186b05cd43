#include "KavloWebServices/DataTypes/WSManagedUserReward.h"

namespace kws {

const std::vector<std::string>& WSManagedUserReward::propertyNames() const {
    static const std::vector<std::string> names{"totalReward"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSManagedUserReward)

}  // namespace kws
