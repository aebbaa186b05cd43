#pragma once

// A notification message.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSNotificationMessage : public WSDataType {
public:
    static constexpr const char* kClassName = "WSNotificationMessage";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject type() const { return get("type"); }
    void setType(WSObject value) { set("type", std::move(value)); }
    WSObject notificationMessageUUID() const { return get("notificationMessageUUID"); }
    void setNotificationMessageUUID(WSObject value) { set("notificationMessageUUID", std::move(value)); }
    WSObject messageUUID() const { return get("messageUUID"); }
    void setMessageUUID(WSObject value) { set("messageUUID", std::move(value)); }
    WSObject message() const { return get("message"); }
    void setMessage(WSObject value) { set("message", std::move(value)); }
    WSObject timestamp() const { return get("timestamp"); }
    void setTimestamp(WSObject value) { set("timestamp", std::move(value)); }
    WSObject isRead() const { return get("isRead"); }
    void setIsRead(WSObject value) { set("isRead", std::move(value)); }
};

}  // namespace kws
