#pragma once

// The dinner-time window of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSDinnerTime : public WSDataType {
public:
    static constexpr const char* kClassName = "WSDinnerTime";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject startTime() const { return get("startTime"); }
    void setStartTime(WSObject value) { set("startTime", std::move(value)); }
    WSObject endTime() const { return get("endTime"); }
    void setEndTime(WSObject value) { set("endTime", std::move(value)); }
    WSObject on() const { return get("on"); }
    void setOn(WSObject value) { set("on", std::move(value)); }
};

}  // namespace kws
