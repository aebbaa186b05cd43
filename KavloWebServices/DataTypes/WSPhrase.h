#pragma once

// A phrase rule.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSPhrase : public WSDataType {
public:
    static constexpr const char* kClassName = "WSPhrase";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject phrase() const { return get("phrase"); }
    void setPhrase(WSObject value) { set("phrase", std::move(value)); }
    WSObject threshold() const { return get("threshold"); }
    void setThreshold(WSObject value) { set("threshold", std::move(value)); }
    WSObject allow() const { return get("allow"); }
    void setAllow(WSObject value) { set("allow", std::move(value)); }
    WSObject timeLimited() const { return get("timeLimited"); }
    void setTimeLimited(WSObject value) { set("timeLimited", std::move(value)); }
};

}  // namespace kws
