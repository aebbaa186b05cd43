#pragma once

// The mindfulness settings of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessUserSetting : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessUserSetting";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject reward() const { return get("reward"); }
    void setReward(WSObject value) { set("reward", std::move(value)); }
    WSObject settingId() const { return get("settingId"); }
    void setSettingId(WSObject value) { set("settingId", std::move(value)); }
    WSObject categories() const { return get("categories"); }
    void setCategories(WSObject value) { set("categories", std::move(value)); }
    WSObject ageBands() const { return get("ageBands"); }
    void setAgeBands(WSObject value) { set("ageBands", std::move(value)); }
    WSObject isAllow() const { return get("isAllow"); }
    void setIsAllow(WSObject value) { set("isAllow", std::move(value)); }
    WSObject lastUpdatedBy() const { return get("lastUpdatedBy"); }
    void setLastUpdatedBy(WSObject value) { set("lastUpdatedBy", std::move(value)); }
};

}  // namespace kws
