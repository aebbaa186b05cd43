#pragma once

// A website rule.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSWebsite : public WSDataType {
public:
    static constexpr const char* kClassName = "WSWebsite";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject websiteURL() const { return get("websiteURL"); }
    void setWebsiteURL(WSObject value) { set("websiteURL", std::move(value)); }
    WSObject allow() const { return get("allow"); }
    void setAllow(WSObject value) { set("allow", std::move(value)); }
    WSObject timeLimited() const { return get("timeLimited"); }
    void setTimeLimited(WSObject value) { set("timeLimited", std::move(value)); }
};

}  // namespace kws
