#pragma once

// The identity of the calling program; requests carry it as "Client".

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSClient : public WSDataType {
public:
    static constexpr const char* kClassName = "WSClient";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject clientId() const { return get("clientId"); }
    void setClientId(WSObject value) { set("clientId", std::move(value)); }
    WSObject version() const { return get("version"); }
    void setVersion(WSObject value) { set("version", std::move(value)); }
    WSObject appIdentifier() const { return get("appIdentifier"); }
    void setAppIdentifier(WSObject value) { set("appIdentifier", std::move(value)); }
    WSObject appPlatform() const { return get("appPlatform"); }
    void setAppPlatform(WSObject value) { set("appPlatform", std::move(value)); }
    WSObject sessionHash() const { return get("sessionHash"); }
    void setSessionHash(WSObject value) { set("sessionHash", std::move(value)); }
};

}  // namespace kws
