#pragma once

// A screen-time slot.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSScreenTime : public WSDataType {
public:
    static constexpr const char* kClassName = "WSScreenTime";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject startTime() const { return get("startTime"); }
    void setStartTime(WSObject value) { set("startTime", std::move(value)); }
    WSObject endTime() const { return get("endTime"); }
    void setEndTime(WSObject value) { set("endTime", std::move(value)); }
};

}  // namespace kws
