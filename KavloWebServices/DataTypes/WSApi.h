#pragma once

// The version block requests carry as "Api".

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSApi : public WSDataType {
public:
    static constexpr const char* kClassName = "WSApi";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject version() const { return get("version"); }
    void setVersion(WSObject value) { set("version", std::move(value)); }
    WSObject app_version() const { return get("app_version"); }
    void setApp_version(WSObject value) { set("app_version", std::move(value)); }
};

}  // namespace kws
