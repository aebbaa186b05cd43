#pragma once

// The human-presence answer a device check-in carries as "Captcha".

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSCaptcha : public WSDataType {
public:
    static constexpr const char* kClassName = "WSCaptcha";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject responseToken() const { return get("responseToken"); }
    void setResponseToken(WSObject value) { set("responseToken", std::move(value)); }
};

}  // namespace kws
