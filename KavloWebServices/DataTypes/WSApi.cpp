#include "KavloWebServices/DataTypes/WSApi.h"

namespace kws {

const std::vector<std::string>& WSApi::propertyNames() const {
    static const std::vector<std::string> names{"version", "app_version"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSApi)

}  // namespace kws
