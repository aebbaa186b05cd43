#pragma once

// The mindfulness score of a wellness summary.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessScore : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessScore";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject mindfulnessScore() const { return get("mindfulnessScore"); }
    void setMindfulnessScore(WSObject value) { set("mindfulnessScore", std::move(value)); }
    WSObject mindfulnessColor() const { return get("mindfulnessColor"); }
    void setMindfulnessColor(WSObject value) { set("mindfulnessColor", std::move(value)); }
    WSObject mindfulnessValue() const { return get("mindfulnessValue"); }
    void setMindfulnessValue(WSObject value) { set("mindfulnessValue", std::move(value)); }
};

}  // namespace kws
