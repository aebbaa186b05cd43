#include "KavloWebServices/DataTypes/WSConfigProfile.h"

namespace kws {

const std::vector<std::string>& WSConfigProfile::propertyNames() const {
    static const std::vector<std::string> names{"uuid", "profile"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSConfigProfile)

}  // namespace kws
