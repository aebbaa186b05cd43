#pragma once

// The count of one goal category.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSGoalSummary : public WSDataType {
public:
    static constexpr const char* kClassName = "WSGoalSummary";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject summaryCount() const { return get("summaryCount"); }
    void setSummaryCount(WSObject value) { set("summaryCount", std::move(value)); }
    WSObject category() const { return get("category"); }
    void setCategory(WSObject value) { set("category", std::move(value)); }
};

}  // namespace kws
