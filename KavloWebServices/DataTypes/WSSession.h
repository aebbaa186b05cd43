#pragma once

// The login session the server hands out; later requests carry it as "Session".

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSSession : public WSDataType {
public:
    static constexpr const char* kClassName = "WSSession";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject token() const { return get("token"); }
    void setToken(WSObject value) { set("token", std::move(value)); }
    WSObject serverTime() const { return get("serverTime"); }
    void setServerTime(WSObject value) { set("serverTime", std::move(value)); }
    WSObject User() const { return get("User"); }
    void setUser(WSObject value) { set("User", std::move(value)); }
    WSObject Client() const { return get("Client"); }
    void setClient(WSObject value) { set("Client", std::move(value)); }
};

}  // namespace kws
