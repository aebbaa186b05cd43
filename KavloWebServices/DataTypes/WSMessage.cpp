#include "KavloWebServices/DataTypes/WSMessage.h"

namespace kws {

const std::vector<std::string>& WSMessage::propertyNames() const {
    static const std::vector<std::string> names{"WebsiteRequests", "AppRequests", "NotificationMessages",
                                                "ScreenTimeRequests", "CustomTaskMessages"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMessage)

}  // namespace kws
