#include "KavloWebServices/DataTypes/WSWebsite.h"

namespace kws {

const std::vector<std::string>& WSWebsite::propertyNames() const {
    static const std::vector<std::string> names{"uuid", "websiteURL", "allow", "timeLimited"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSWebsite)

}  // namespace kws
