#pragma once

// The whitelist-only switch, carried as "WebsiteWhitelistOnly".

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSWebsiteWhitelist : public WSDataType {
public:
    static constexpr const char* kClassName = "WSWebsiteWhitelist";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject enabled() const { return get("enabled"); }
    void setEnabled(WSObject value) { set("enabled", std::move(value)); }
};

}  // namespace kws
