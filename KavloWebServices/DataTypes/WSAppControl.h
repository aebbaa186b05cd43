#pragma once

// The app-control switches of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSAppControl : public WSDataType {
public:
    static constexpr const char* kClassName = "WSAppControl";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject whitelistOnly() const { return get("whitelistOnly"); }
    void setWhitelistOnly(WSObject value) { set("whitelistOnly", std::move(value)); }
    WSObject allowInstall() const { return get("allowInstall"); }
    void setAllowInstall(WSObject value) { set("allowInstall", std::move(value)); }
    WSObject blacklistNewApps() const { return get("blacklistNewApps"); }
    void setBlacklistNewApps(WSObject value) { set("blacklistNewApps", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
};

}  // namespace kws
