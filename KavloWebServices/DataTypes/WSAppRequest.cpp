#include "KavloWebServices/DataTypes/WSAppRequest.h"

namespace kws {

const std::vector<std::string>& WSAppRequest::propertyNames() const {
    static const std::vector<std::string> names{"appRequestId", "appIdentifier", "deviceId", "managedUserId",
                                                "appName",      "platform",      "rating",   "status",
                                                "timestamp",    "lastUpdatedBy", "imageURL", "reason"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSAppRequest)

}  // namespace kws
