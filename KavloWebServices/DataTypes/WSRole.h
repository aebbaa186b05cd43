#pragma once

// A role of the account's users.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSRole : public WSDataType {
public:
    static constexpr const char* kClassName = "WSRole";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject roleId() const { return get("roleId"); }
    void setRoleId(WSObject value) { set("roleId", std::move(value)); }
    WSObject roleName() const { return get("roleName"); }
    void setRoleName(WSObject value) { set("roleName", std::move(value)); }
    WSObject desc() const { return get("desc"); }
    void setDesc(WSObject value) { set("desc", std::move(value)); }
    WSObject isDefault() const { return get("isDefault"); }
    void setIsDefault(WSObject value) { set("isDefault", std::move(value)); }
    WSObject Privileges() const { return get("Privileges"); }
    void setPrivileges(WSObject value) { set("Privileges", std::move(value)); }
};

}  // namespace kws
