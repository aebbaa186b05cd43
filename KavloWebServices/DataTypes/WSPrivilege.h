#pragma once

// One privilege of a role.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSPrivilege : public WSDataType {
public:
    static constexpr const char* kClassName = "WSPrivilege";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject privilegeId() const { return get("privilegeId"); }
    void setPrivilegeId(WSObject value) { set("privilegeId", std::move(value)); }
    WSObject privilegeName() const { return get("privilegeName"); }
    void setPrivilegeName(WSObject value) { set("privilegeName", std::move(value)); }
    WSObject desc() const { return get("desc"); }
    void setDesc(WSObject value) { set("desc", std::move(value)); }
    WSObject resource() const { return get("resource"); }
    void setResource(WSObject value) { set("resource", std::move(value)); }
    WSObject action() const { return get("action"); }
    void setAction(WSObject value) { set("action", std::move(value)); }
    WSObject isHidden() const { return get("isHidden"); }
    void setIsHidden(WSObject value) { set("isHidden", std::move(value)); }
};

}  // namespace kws
