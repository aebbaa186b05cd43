#pragma once

// A child profile (managed user) of the account. A record whose childUserAccountId is "dummy"
// stands for every managed user of the account in the list operations.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSManagedUser : public WSDataType {
public:
    static constexpr const char* kClassName = "WSManagedUser";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject childUserAccountId() const { return get("childUserAccountId"); }
    void setChildUserAccountId(WSObject value) { set("childUserAccountId", std::move(value)); }
    WSObject kavloUserId() const { return get("kavloUserId"); }
    void setKavloUserId(WSObject value) { set("kavloUserId", std::move(value)); }
    WSObject userName() const { return get("userName"); }
    void setUserName(WSObject value) { set("userName", std::move(value)); }
    WSObject age() const { return get("age"); }
    void setAge(WSObject value) { set("age", std::move(value)); }
    WSObject gender() const { return get("gender"); }
    void setGender(WSObject value) { set("gender", std::move(value)); }
    WSObject thumbnail() const { return get("thumbnail"); }
    void setThumbnail(WSObject value) { set("thumbnail", std::move(value)); }
    WSObject sorvelId() const { return get("sorvelId"); }
    void setSorvelId(WSObject value) { set("sorvelId", std::move(value)); }
    WSObject filterLevelId() const { return get("filterLevelId"); }
    void setFilterLevelId(WSObject value) { set("filterLevelId", std::move(value)); }
    WSObject lastActiveOn() const { return get("lastActiveOn"); }
    void setLastActiveOn(WSObject value) { set("lastActiveOn", std::move(value)); }
    WSObject isActive() const { return get("isActive"); }
    void setIsActive(WSObject value) { set("isActive", std::move(value)); }
    WSObject timezone() const { return get("timezone"); }
    void setTimezone(WSObject value) { set("timezone", std::move(value)); }
    WSObject Devices() const { return get("Devices"); }
    void setDevices(WSObject value) { set("Devices", std::move(value)); }
    WSObject Applications() const { return get("Applications"); }
    void setApplications(WSObject value) { set("Applications", std::move(value)); }
    WSObject ScreenTimes() const { return get("ScreenTimes"); }
    void setScreenTimes(WSObject value) { set("ScreenTimes", std::move(value)); }
    WSObject SocialMedia() const { return get("SocialMedia"); }
    void setSocialMedia(WSObject value) { set("SocialMedia", std::move(value)); }
    WSObject Videos() const { return get("Videos"); }
    void setVideos(WSObject value) { set("Videos", std::move(value)); }
    WSObject Networks() const { return get("Networks"); }
    void setNetworks(WSObject value) { set("Networks", std::move(value)); }
    WSObject ManagedUserTasks() const { return get("ManagedUserTasks"); }
    void setManagedUserTasks(WSObject value) { set("ManagedUserTasks", std::move(value)); }
    WSObject ScreentimeAllowances() const { return get("ScreentimeAllowances"); }
    void setScreentimeAllowances(WSObject value) { set("ScreentimeAllowances", std::move(value)); }
    WSObject ScreenTimeOverride() const { return get("ScreenTimeOverride"); }
    void setScreenTimeOverride(WSObject value) { set("ScreenTimeOverride", std::move(value)); }
    WSObject DinnerTime() const { return get("DinnerTime"); }
    void setDinnerTime(WSObject value) { set("DinnerTime", std::move(value)); }
    WSObject MindfulnessUserSetting() const { return get("MindfulnessUserSetting"); }
    void setMindfulnessUserSetting(WSObject value) { set("MindfulnessUserSetting", std::move(value)); }
    WSObject HappinessResponses() const { return get("HappinessResponses"); }
    void setHappinessResponses(WSObject value) { set("HappinessResponses", std::move(value)); }
    WSObject filterLevelName() const { return get("filterLevelName"); }
    void setFilterLevelName(WSObject value) { set("filterLevelName", std::move(value)); }
    WSObject dashboardUrl() const { return get("dashboardUrl"); }
    void setDashboardUrl(WSObject value) { set("dashboardUrl", std::move(value)); }
};

}  // namespace kws
