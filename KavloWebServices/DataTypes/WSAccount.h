#pragma once

// An administrator account.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSAccount : public WSDataType {
public:
    static constexpr const char* kClassName = "WSAccount";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject accountId() const { return get("accountId"); }
    void setAccountId(WSObject value) { set("accountId", std::move(value)); }
    WSObject accountStatus() const { return get("accountStatus"); }
    void setAccountStatus(WSObject value) { set("accountStatus", std::move(value)); }
    WSObject accountType() const { return get("accountType"); }
    void setAccountType(WSObject value) { set("accountType", std::move(value)); }
    WSObject accountName() const { return get("accountName"); }
    void setAccountName(WSObject value) { set("accountName", std::move(value)); }
    WSObject thumbnail() const { return get("thumbnail"); }
    void setThumbnail(WSObject value) { set("thumbnail", std::move(value)); }
    WSObject oemAccountId() const { return get("oemAccountId"); }
    void setOemAccountId(WSObject value) { set("oemAccountId", std::move(value)); }
};

}  // namespace kws
