#pragma once

// A temporary screen-time override.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSScreenTimeOverride : public WSDataType {
public:
    static constexpr const char* kClassName = "WSScreenTimeOverride";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject startTime() const { return get("startTime"); }
    void setStartTime(WSObject value) { set("startTime", std::move(value)); }
    WSObject endTime() const { return get("endTime"); }
    void setEndTime(WSObject value) { set("endTime", std::move(value)); }
    WSObject allowed() const { return get("allowed"); }
    void setAllowed(WSObject value) { set("allowed", std::move(value)); }
    WSObject expiry() const { return get("expiry"); }
    void setExpiry(WSObject value) { set("expiry", std::move(value)); }
};

}  // namespace kws
