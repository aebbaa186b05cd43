#include "KavloWebServices/DataTypes/WSWebsiteWhitelist.h"

namespace kws {

const std::vector<std::string>& WSWebsiteWhitelist::propertyNames() const {
    static const std::vector<std::string> names{"enabled"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSWebsiteWhitelist)

}  // namespace kws
