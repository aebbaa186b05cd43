#include "KavloWebServices/DataTypes/WSScreenTimeRequest.h"

namespace kws {

const std::vector<std::string>& WSScreenTimeRequest::propertyNames() const {
    static const std::vector<std::string> names{"uuid",          "device_uuid", "timestamp",
                                                "managedUserId", "status",      "lastUpdatedBy"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSScreenTimeRequest)

}  // namespace kws
