#pragma once

// A mindfulness session.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessSession : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessSession";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject mindfulnessSessionDescription() const { return get("mindfulnessSessionDescription"); }
    void setMindfulnessSessionDescription(WSObject value) { set("mindfulnessSessionDescription", std::move(value)); }
    WSObject mindfulnessSessionTitle() const { return get("mindfulnessSessionTitle"); }
    void setMindfulnessSessionTitle(WSObject value) { set("mindfulnessSessionTitle", std::move(value)); }
    WSObject mindfulnessSessionUUID() const { return get("mindfulnessSessionUUID"); }
    void setMindfulnessSessionUUID(WSObject value) { set("mindfulnessSessionUUID", std::move(value)); }
    WSObject mindfulnessSessionStatus() const { return get("mindfulnessSessionStatus"); }
    void setMindfulnessSessionStatus(WSObject value) { set("mindfulnessSessionStatus", std::move(value)); }
    WSObject language() const { return get("language"); }
    void setLanguage(WSObject value) { set("language", std::move(value)); }
    WSObject minAge() const { return get("minAge"); }
    void setMinAge(WSObject value) { set("minAge", std::move(value)); }
    WSObject maxAge() const { return get("maxAge"); }
    void setMaxAge(WSObject value) { set("maxAge", std::move(value)); }
    WSObject reward() const { return get("reward"); }
    void setReward(WSObject value) { set("reward", std::move(value)); }
    WSObject rating() const { return get("rating"); }
    void setRating(WSObject value) { set("rating", std::move(value)); }
    WSObject timestamp() const { return get("timestamp"); }
    void setTimestamp(WSObject value) { set("timestamp", std::move(value)); }
    WSObject narrator() const { return get("narrator"); }
    void setNarrator(WSObject value) { set("narrator", std::move(value)); }
    WSObject scriptedBy() const { return get("scriptedBy"); }
    void setScriptedBy(WSObject value) { set("scriptedBy", std::move(value)); }
    WSObject tags() const { return get("tags"); }
    void setTags(WSObject value) { set("tags", std::move(value)); }
    WSObject duration() const { return get("duration"); }
    void setDuration(WSObject value) { set("duration", std::move(value)); }
    WSObject url() const { return get("url"); }
    void setUrl(WSObject value) { set("url", std::move(value)); }
    WSObject type() const { return get("type"); }
    void setType(WSObject value) { set("type", std::move(value)); }
    WSObject categories() const { return get("categories"); }
    void setCategories(WSObject value) { set("categories", std::move(value)); }
    WSObject ageBands() const { return get("ageBands"); }
    void setAgeBands(WSObject value) { set("ageBands", std::move(value)); }
    WSObject voiceType() const { return get("voiceType"); }
    void setVoiceType(WSObject value) { set("voiceType", std::move(value)); }
    WSObject isFree() const { return get("isFree"); }
    void setIsFree(WSObject value) { set("isFree", std::move(value)); }
};

}  // namespace kws
