#pragma once

// The overall score of a wellness summary.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSOverallScore : public WSDataType {
public:
    static constexpr const char* kClassName = "WSOverallScore";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject overallScore() const { return get("overallScore"); }
    void setOverallScore(WSObject value) { set("overallScore", std::move(value)); }
    WSObject overallColor() const { return get("overallColor"); }
    void setOverallColor(WSObject value) { set("overallColor", std::move(value)); }
};

}  // namespace kws
