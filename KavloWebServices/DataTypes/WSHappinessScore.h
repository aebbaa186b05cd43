#pragma once

// The happiness score of a wellness summary.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSHappinessScore : public WSDataType {
public:
    static constexpr const char* kClassName = "WSHappinessScore";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject happinessColor() const { return get("happinessColor"); }
    void setHappinessColor(WSObject value) { set("happinessColor", std::move(value)); }
    WSObject happinessScore() const { return get("happinessScore"); }
    void setHappinessScore(WSObject value) { set("happinessScore", std::move(value)); }
    WSObject happinessValue() const { return get("happinessValue"); }
    void setHappinessValue(WSObject value) { set("happinessValue", std::move(value)); }
};

}  // namespace kws
