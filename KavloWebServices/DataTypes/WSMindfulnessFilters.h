#pragma once

// The filters of a mindfulness session list.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessFilters : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessFilters";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject tags() const { return get("tags"); }
    void setTags(WSObject value) { set("tags", std::move(value)); }
    WSObject language() const { return get("language"); }
    void setLanguage(WSObject value) { set("language", std::move(value)); }
    WSObject minAge() const { return get("minAge"); }
    void setMinAge(WSObject value) { set("minAge", std::move(value)); }
    WSObject maxAge() const { return get("maxAge"); }
    void setMaxAge(WSObject value) { set("maxAge", std::move(value)); }
    WSObject categories() const { return get("categories"); }
    void setCategories(WSObject value) { set("categories", std::move(value)); }
    WSObject ageBands() const { return get("ageBands"); }
    void setAgeBands(WSObject value) { set("ageBands", std::move(value)); }
    WSObject voiceTypes() const { return get("voiceTypes"); }
    void setVoiceTypes(WSObject value) { set("voiceTypes", std::move(value)); }
    WSObject duration() const { return get("duration"); }
    void setDuration(WSObject value) { set("duration", std::move(value)); }
};

}  // namespace kws
