#pragma once

// A video service and its rule.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSVideo : public WSDataType {
public:
    static constexpr const char* kClassName = "WSVideo";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject videoId() const { return get("videoId"); }
    void setVideoId(WSObject value) { set("videoId", std::move(value)); }
    WSObject videoName() const { return get("videoName"); }
    void setVideoName(WSObject value) { set("videoName", std::move(value)); }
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
