#pragma once

// The happiness totals of a user. HappinessUserSettings is one record, despite its name.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSHappinessSummary : public WSDataType {
public:
    static constexpr const char* kClassName = "WSHappinessSummary";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject happinessResponses() const { return get("happinessResponses"); }
    void setHappinessResponses(WSObject value) { set("happinessResponses", std::move(value)); }
    WSObject avgScore() const { return get("avgScore"); }
    void setAvgScore(WSObject value) { set("avgScore", std::move(value)); }
    WSObject HappinessUserSettings() const { return get("HappinessUserSettings"); }
    void setHappinessUserSettings(WSObject value) { set("HappinessUserSettings", std::move(value)); }
};

}  // namespace kws
