#pragma once

// A device that runs a companion client and receives push notifications.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSClientDevice : public WSDataType {
public:
    static constexpr const char* kClassName = "WSClientDevice";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject clientDeviceId() const { return get("clientDeviceId"); }
    void setClientDeviceId(WSObject value) { set("clientDeviceId", std::move(value)); }
    WSObject snsToken() const { return get("snsToken"); }
    void setSnsToken(WSObject value) { set("snsToken", std::move(value)); }
    WSObject snsEndPoint() const { return get("snsEndPoint"); }
    void setSnsEndPoint(WSObject value) { set("snsEndPoint", std::move(value)); }
    WSObject lastPushTimestamp() const { return get("lastPushTimestamp"); }
    void setLastPushTimestamp(WSObject value) { set("lastPushTimestamp", std::move(value)); }
    WSObject profileHash() const { return get("profileHash"); }
    void setProfileHash(WSObject value) { set("profileHash", std::move(value)); }
    WSObject platform() const { return get("platform"); }
    void setPlatform(WSObject value) { set("platform", std::move(value)); }
    WSObject productName() const { return get("productName"); }
    void setProductName(WSObject value) { set("productName", std::move(value)); }
    WSObject modelName() const { return get("modelName"); }
    void setModelName(WSObject value) { set("modelName", std::move(value)); }
    WSObject clientAppIdentifier() const { return get("clientAppIdentifier"); }
    void setClientAppIdentifier(WSObject value) { set("clientAppIdentifier", std::move(value)); }
    WSObject apnsToken() const { return get("apnsToken"); }
    void setApnsToken(WSObject value) { set("apnsToken", std::move(value)); }
};

}  // namespace kws
