#include "KavloWebServices/DataTypes/WSOrganization.h"

namespace kws {

const std::vector<std::string>& WSOrganization::propertyNames() const {
    static const std::vector<std::string> names{"organizationId",     "organizationName", "thumbnail",
                                                "organizationStatus", "oemAccountId",     "User"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSOrganization)

}  // namespace kws
