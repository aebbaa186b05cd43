#pragma once

// A reward to add or deduct.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSReward : public WSDataType {
public:
    static constexpr const char* kClassName = "WSReward";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject minutes() const { return get("minutes"); }
    void setMinutes(WSObject value) { set("minutes", std::move(value)); }
};

}  // namespace kws
