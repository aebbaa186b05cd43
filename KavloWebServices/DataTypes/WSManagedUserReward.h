#pragma once

// The reward total of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSManagedUserReward : public WSDataType {
public:
    static constexpr const char* kClassName = "WSManagedUserReward";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject totalReward() const { return get("totalReward"); }
    void setTotalReward(WSObject value) { set("totalReward", std::move(value)); }
};

}  // namespace kws
