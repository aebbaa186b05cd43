#pragma once

// A piece of ambience audio.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSAmbienceAudio : public WSDataType {
public:
    static constexpr const char* kClassName = "WSAmbienceAudio";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject name() const { return get("name"); }
    void setName(WSObject value) { set("name", std::move(value)); }
    WSObject volume() const { return get("volume"); }
    void setVolume(WSObject value) { set("volume", std::move(value)); }
    WSObject url() const { return get("url"); }
    void setUrl(WSObject value) { set("url", std::move(value)); }
    WSObject fileType() const { return get("fileType"); }
    void setFileType(WSObject value) { set("fileType", std::move(value)); }
};

}  // namespace kws
