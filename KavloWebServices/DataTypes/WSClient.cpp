#include "KavloWebServices/DataTypes/WSClient.h"

namespace kws {

const std::vector<std::string>& WSClient::propertyNames() const {
    static const std::vector<std::string> names{"clientId", "version", "appIdentifier", "appPlatform", "sessionHash"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSClient)

}  // namespace kws
