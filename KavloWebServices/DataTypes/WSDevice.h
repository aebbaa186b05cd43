#pragma once

// One device of the account. Its ActiveUsers travel as ManagedUser items, like every list of
// managed users.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSDevice : public WSDataType {
public:
    static constexpr const char* kClassName = "WSDevice";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject devId() const { return get("devId"); }
    void setDevId(WSObject value) { set("devId", std::move(value)); }
    WSObject deviceId() const { return get("deviceId"); }
    void setDeviceId(WSObject value) { set("deviceId", std::move(value)); }
    WSObject deviceIdentifier() const { return get("deviceIdentifier"); }
    void setDeviceIdentifier(WSObject value) { set("deviceIdentifier", std::move(value)); }
    WSObject profileHash() const { return get("profileHash"); }
    void setProfileHash(WSObject value) { set("profileHash", std::move(value)); }
    WSObject deviceName() const { return get("deviceName"); }
    void setDeviceName(WSObject value) { set("deviceName", std::move(value)); }
    WSObject osVersion() const { return get("osVersion"); }
    void setOsVersion(WSObject value) { set("osVersion", std::move(value)); }
    WSObject platform() const { return get("platform"); }
    void setPlatform(WSObject value) { set("platform", std::move(value)); }
    WSObject productName() const { return get("productName"); }
    void setProductName(WSObject value) { set("productName", std::move(value)); }
    WSObject adminUserId() const { return get("adminUserId"); }
    void setAdminUserId(WSObject value) { set("adminUserId", std::move(value)); }
    WSObject deviceStatus() const { return get("deviceStatus"); }
    void setDeviceStatus(WSObject value) { set("deviceStatus", std::move(value)); }
    WSObject location() const { return get("location"); }
    void setLocation(WSObject value) { set("location", std::move(value)); }
    WSObject timezone() const { return get("timezone"); }
    void setTimezone(WSObject value) { set("timezone", std::move(value)); }
    WSObject unreachedReason() const { return get("unreachedReason"); }
    void setUnreachedReason(WSObject value) { set("unreachedReason", std::move(value)); }
    WSObject statusTimestamp() const { return get("statusTimestamp"); }
    void setStatusTimestamp(WSObject value) { set("statusTimestamp", std::move(value)); }
    WSObject isSupervised() const { return get("isSupervised"); }
    void setIsSupervised(WSObject value) { set("isSupervised", std::move(value)); }
    WSObject token() const { return get("token"); }
    void setToken(WSObject value) { set("token", std::move(value)); }
    WSObject blockStatus() const { return get("blockStatus"); }
    void setBlockStatus(WSObject value) { set("blockStatus", std::move(value)); }
    WSObject pushToken() const { return get("pushToken"); }
    void setPushToken(WSObject value) { set("pushToken", std::move(value)); }
    WSObject deviceModel() const { return get("deviceModel"); }
    void setDeviceModel(WSObject value) { set("deviceModel", std::move(value)); }
    WSObject blockTimestamp() const { return get("blockTimestamp"); }
    void setBlockTimestamp(WSObject value) { set("blockTimestamp", std::move(value)); }
    WSObject mdmProfileURL() const { return get("mdmProfileURL"); }
    void setMdmProfileURL(WSObject value) { set("mdmProfileURL", std::move(value)); }
    WSObject mdmStatus() const { return get("mdmStatus"); }
    void setMdmStatus(WSObject value) { set("mdmStatus", std::move(value)); }
    WSObject filterMode() const { return get("filterMode"); }
    void setFilterMode(WSObject value) { set("filterMode", std::move(value)); }
    WSObject ActiveUsers() const { return get("ActiveUsers"); }
    void setActiveUsers(WSObject value) { set("ActiveUsers", std::move(value)); }
    WSObject Applications() const { return get("Applications"); }
    void setApplications(WSObject value) { set("Applications", std::move(value)); }
    WSObject locationChangeEnabled() const { return get("locationChangeEnabled"); }
    void setLocationChangeEnabled(WSObject value) { set("locationChangeEnabled", std::move(value)); }
    WSObject buildVersion() const { return get("buildVersion"); }
    void setBuildVersion(WSObject value) { set("buildVersion", std::move(value)); }
    WSObject commonName() const { return get("commonName"); }
    void setCommonName(WSObject value) { set("commonName", std::move(value)); }
    WSObject latestUuid() const { return get("latestUuid"); }
    void setLatestUuid(WSObject value) { set("latestUuid", std::move(value)); }
    WSObject latestProfileHash() const { return get("latestProfileHash"); }
    void setLatestProfileHash(WSObject value) { set("latestProfileHash", std::move(value)); }
    WSObject DeviceLocation() const { return get("DeviceLocation"); }
    void setDeviceLocation(WSObject value) { set("DeviceLocation", std::move(value)); }
};

}  // namespace kws
