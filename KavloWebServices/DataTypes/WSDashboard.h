#pragma once

// The address of a dashboard page.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSDashboard : public WSDataType {
public:
    static constexpr const char* kClassName = "WSDashboard";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject url() const { return get("url"); }
    void setUrl(WSObject value) { set("url", std::move(value)); }
};

}  // namespace kws
