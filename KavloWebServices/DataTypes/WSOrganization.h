#pragma once

// The account's organization: the login answer's "Organization".

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSOrganization : public WSDataType {
public:
    static constexpr const char* kClassName = "WSOrganization";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject organizationId() const { return get("organizationId"); }
    void setOrganizationId(WSObject value) { set("organizationId", std::move(value)); }
    WSObject organizationName() const { return get("organizationName"); }
    void setOrganizationName(WSObject value) { set("organizationName", std::move(value)); }
    WSObject thumbnail() const { return get("thumbnail"); }
    void setThumbnail(WSObject value) { set("thumbnail", std::move(value)); }
    WSObject organizationStatus() const { return get("organizationStatus"); }
    void setOrganizationStatus(WSObject value) { set("organizationStatus", std::move(value)); }
    WSObject oemAccountId() const { return get("oemAccountId"); }
    void setOemAccountId(WSObject value) { set("oemAccountId", std::move(value)); }
    WSObject User() const { return get("User"); }
    void setUser(WSObject value) { set("User", std::move(value)); }
};

}  // namespace kws
