#pragma once

// A child's request to open a website.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSWebsiteRequest : public WSDataType {
public:
    static constexpr const char* kClassName = "WSWebsiteRequest";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject websiteRequestId() const { return get("websiteRequestId"); }
    void setWebsiteRequestId(WSObject value) { set("websiteRequestId", std::move(value)); }
    WSObject websiteURL() const { return get("websiteURL"); }
    void setWebsiteURL(WSObject value) { set("websiteURL", std::move(value)); }
    WSObject deviceId() const { return get("deviceId"); }
    void setDeviceId(WSObject value) { set("deviceId", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject status() const { return get("status"); }
    void setStatus(WSObject value) { set("status", std::move(value)); }
    WSObject timestamp() const { return get("timestamp"); }
    void setTimestamp(WSObject value) { set("timestamp", std::move(value)); }
    WSObject lastUpdatedBy() const { return get("lastUpdatedBy"); }
    void setLastUpdatedBy(WSObject value) { set("lastUpdatedBy", std::move(value)); }
};

}  // namespace kws
