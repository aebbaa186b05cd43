#pragma once

// An exempted network of a managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSNetwork : public WSDataType {
public:
    static constexpr const char* kClassName = "WSNetwork";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject address() const { return get("address"); }
    void setAddress(WSObject value) { set("address", std::move(value)); }
    WSObject mask() const { return get("mask"); }
    void setMask(WSObject value) { set("mask", std::move(value)); }
    WSObject intranetOnly() const { return get("intranetOnly"); }
    void setIntranetOnly(WSObject value) { set("intranetOnly", std::move(value)); }
};

}  // namespace kws
