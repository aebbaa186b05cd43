#pragma once

// A configuration profile.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSConfigProfile : public WSDataType {
public:
    static constexpr const char* kClassName = "WSConfigProfile";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject profile() const { return get("profile"); }
    void setProfile(WSObject value) { set("profile", std::move(value)); }
};

}  // namespace kws
