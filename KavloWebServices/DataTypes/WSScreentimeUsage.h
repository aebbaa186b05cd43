#pragma once

// Screen-time use and balance of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSScreentimeUsage : public WSDataType {
public:
    static constexpr const char* kClassName = "WSScreentimeUsage";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject startTime() const { return get("startTime"); }
    void setStartTime(WSObject value) { set("startTime", std::move(value)); }
    WSObject endTime() const { return get("endTime"); }
    void setEndTime(WSObject value) { set("endTime", std::move(value)); }
    WSObject minutes() const { return get("minutes"); }
    void setMinutes(WSObject value) { set("minutes", std::move(value)); }
    WSObject availableMinutes() const { return get("availableMinutes"); }
    void setAvailableMinutes(WSObject value) { set("availableMinutes", std::move(value)); }
    WSObject forceEnd() const { return get("forceEnd"); }
    void setForceEnd(WSObject value) { set("forceEnd", std::move(value)); }
    WSObject currentTime() const { return get("currentTime"); }
    void setCurrentTime(WSObject value) { set("currentTime", std::move(value)); }
    WSObject availableRewards() const { return get("availableRewards"); }
    void setAvailableRewards(WSObject value) { set("availableRewards", std::move(value)); }
    WSObject usedSeconds() const { return get("usedSeconds"); }
    void setUsedSeconds(WSObject value) { set("usedSeconds", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject usedScreentime() const { return get("usedScreentime"); }
    void setUsedScreentime(WSObject value) { set("usedScreentime", std::move(value)); }
    WSObject availableScreentime() const { return get("availableScreentime"); }
    void setAvailableScreentime(WSObject value) { set("availableScreentime", std::move(value)); }
    WSObject availableAllowance() const { return get("availableAllowance"); }
    void setAvailableAllowance(WSObject value) { set("availableAllowance", std::move(value)); }
    WSObject totalScreentime() const { return get("totalScreentime"); }
    void setTotalScreentime(WSObject value) { set("totalScreentime", std::move(value)); }
    WSObject totalAllowance() const { return get("totalAllowance"); }
    void setTotalAllowance(WSObject value) { set("totalAllowance", std::move(value)); }
    WSObject totalParentAllowance() const { return get("totalParentAllowance"); }
    void setTotalParentAllowance(WSObject value) { set("totalParentAllowance", std::move(value)); }
    WSObject availableParentAllowance() const { return get("availableParentAllowance"); }
    void setAvailableParentAllowance(WSObject value) { set("availableParentAllowance", std::move(value)); }
    WSObject totalRewardAllowance() const { return get("totalRewardAllowance"); }
    void setTotalRewardAllowance(WSObject value) { set("totalRewardAllowance", std::move(value)); }
    WSObject totalRewardTime() const { return get("totalRewardTime"); }
    void setTotalRewardTime(WSObject value) { set("totalRewardTime", std::move(value)); }
    WSObject availableRewardAllowance() const { return get("availableRewardAllowance"); }
    void setAvailableRewardAllowance(WSObject value) { set("availableRewardAllowance", std::move(value)); }
    WSObject todayReward() const { return get("todayReward"); }
    void setTodayReward(WSObject value) { set("todayReward", std::move(value)); }
    WSObject screen_time_override() const { return get("screen_time_override"); }
    void setScreen_time_override(WSObject value) { set("screen_time_override", std::move(value)); }
    WSObject ScreenTimes() const { return get("ScreenTimes"); }
    void setScreenTimes(WSObject value) { set("ScreenTimes", std::move(value)); }
};

}  // namespace kws
