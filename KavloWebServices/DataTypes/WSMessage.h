#pragma once

// The parent's message box.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMessage : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMessage";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject WebsiteRequests() const { return get("WebsiteRequests"); }
    void setWebsiteRequests(WSObject value) { set("WebsiteRequests", std::move(value)); }
    WSObject AppRequests() const { return get("AppRequests"); }
    void setAppRequests(WSObject value) { set("AppRequests", std::move(value)); }
    WSObject NotificationMessages() const { return get("NotificationMessages"); }
    void setNotificationMessages(WSObject value) { set("NotificationMessages", std::move(value)); }
    WSObject ScreenTimeRequests() const { return get("ScreenTimeRequests"); }
    void setScreenTimeRequests(WSObject value) { set("ScreenTimeRequests", std::move(value)); }
    WSObject CustomTaskMessages() const { return get("CustomTaskMessages"); }
    void setCustomTaskMessages(WSObject value) { set("CustomTaskMessages", std::move(value)); }
};

}  // namespace kws
