#pragma once

// The filter token of one managed user.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSFilterToken : public WSDataType {
public:
    static constexpr const char* kClassName = "WSFilterToken";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
    WSObject filterToken() const { return get("filterToken"); }
    void setFilterToken(WSObject value) { set("filterToken", std::move(value)); }
};

}  // namespace kws
