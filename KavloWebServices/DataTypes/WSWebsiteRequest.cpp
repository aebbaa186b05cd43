#include "KavloWebServices/DataTypes/WSWebsiteRequest.h"

namespace kws {

const std::vector<std::string>& WSWebsiteRequest::propertyNames() const {
    static const std::vector<std::string> names{"websiteRequestId", "websiteURL", "deviceId",     "managedUserId",
                                                "status",           "timestamp",  "lastUpdatedBy"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSWebsiteRequest)

}  // namespace kws
