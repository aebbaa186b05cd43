#pragma once

// A child's request for an app.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSAppRequest : public WSDataType {
public:
    static constexpr const char* kClassName = "WSAppRequest";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject appRequestId() const { return get("appRequestId"); }
    void setAppRequestId(WSObject value) { set("appRequestId", std::move(value)); }
    WSObject appIdentifier() const { return get("appIdentifier"); }
    void setAppIdentifier(WSObject value) { set("appIdentifier", std::move(value)); }
    WSObject deviceId() const { return get("deviceId"); }
    void setDeviceId(WSObject value) { set("deviceId", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject appName() const { return get("appName"); }
    void setAppName(WSObject value) { set("appName", std::move(value)); }
    WSObject platform() const { return get("platform"); }
    void setPlatform(WSObject value) { set("platform", std::move(value)); }
    WSObject rating() const { return get("rating"); }
    void setRating(WSObject value) { set("rating", std::move(value)); }
    WSObject status() const { return get("status"); }
    void setStatus(WSObject value) { set("status", std::move(value)); }
    WSObject timestamp() const { return get("timestamp"); }
    void setTimestamp(WSObject value) { set("timestamp", std::move(value)); }
    WSObject lastUpdatedBy() const { return get("lastUpdatedBy"); }
    void setLastUpdatedBy(WSObject value) { set("lastUpdatedBy", std::move(value)); }
    WSObject imageURL() const { return get("imageURL"); }
    void setImageURL(WSObject value) { set("imageURL", std::move(value)); }
    WSObject reason() const { return get("reason"); }
    void setReason(WSObject value) { set("reason", std::move(value)); }
};

}  // namespace kws
