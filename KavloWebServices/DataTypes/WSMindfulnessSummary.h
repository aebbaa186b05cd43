#pragma once

// A short mindfulness summary.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessSummary : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessSummary";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject hourSpent() const { return get("hourSpent"); }
    void setHourSpent(WSObject value) { set("hourSpent", std::move(value)); }
    WSObject level() const { return get("level"); }
    void setLevel(WSObject value) { set("level", std::move(value)); }
};

}  // namespace kws
