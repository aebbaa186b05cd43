#include "KavloWebServices/DataTypes/WSNotificationMessage.h"

namespace kws {

const std::vector<std::string>& WSNotificationMessage::propertyNames() const {
    static const std::vector<std::string> names{
        "type", "notificationMessageUUID", "messageUUID", "message", "timestamp", "isRead"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSNotificationMessage)

}  // namespace kws
