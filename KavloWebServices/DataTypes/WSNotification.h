#pragma once

// One notification setting of the account.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSNotification : public WSDataType {
public:
    static constexpr const char* kClassName = "WSNotification";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject notificationId() const { return get("notificationId"); }
    void setNotificationId(WSObject value) { set("notificationId", std::move(value)); }
    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject notificationName() const { return get("notificationName"); }
    void setNotificationName(WSObject value) { set("notificationName", std::move(value)); }
    WSObject optionKeys() const { return get("optionKeys"); }
    void setOptionKeys(WSObject value) { set("optionKeys", std::move(value)); }
    WSObject desc() const { return get("desc"); }
    void setDesc(WSObject value) { set("desc", std::move(value)); }
    WSObject code() const { return get("code"); }
    void setCode(WSObject value) { set("code", std::move(value)); }
    WSObject isHidden() const { return get("isHidden"); }
    void setIsHidden(WSObject value) { set("isHidden", std::move(value)); }
    WSObject isEnabled() const { return get("isEnabled"); }
    void setIsEnabled(WSObject value) { set("isEnabled", std::move(value)); }
    WSObject notifyAfterDays() const { return get("notifyAfterDays"); }
    void setNotifyAfterDays(WSObject value) { set("notifyAfterDays", std::move(value)); }
    WSObject notifyBeforeDays() const { return get("notifyBeforeDays"); }
    void setNotifyBeforeDays(WSObject value) { set("notifyBeforeDays", std::move(value)); }
};

}  // namespace kws
