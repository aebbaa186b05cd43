#pragma once

// A social-media service and its rule; carried as "SocialMedium" items of "SocialMedia" lists.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSSocialMedia : public WSDataType {
public:
    static constexpr const char* kClassName = "WSSocialMedia";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject socialMediaId() const { return get("socialMediaId"); }
    void setSocialMediaId(WSObject value) { set("socialMediaId", std::move(value)); }
    WSObject socialMediaName() const { return get("socialMediaName"); }
    void setSocialMediaName(WSObject value) { set("socialMediaName", std::move(value)); }
    WSObject appIdentifier() const { return get("appIdentifier"); }
    void setAppIdentifier(WSObject value) { set("appIdentifier", std::move(value)); }
    WSObject image() const { return get("image"); }
    void setImage(WSObject value) { set("image", std::move(value)); }
    WSObject url() const { return get("url"); }
    void setUrl(WSObject value) { set("url", std::move(value)); }
    WSObject allow() const { return get("allow"); }
    void setAllow(WSObject value) { set("allow", std::move(value)); }
    WSObject timeLimited() const { return get("timeLimited"); }
    void setTimeLimited(WSObject value) { set("timeLimited", std::move(value)); }
};

}  // namespace kws
