#pragma once

// The task score of a wellness summary.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSTaskScore : public WSDataType {
public:
    static constexpr const char* kClassName = "WSTaskScore";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject taskScore() const { return get("taskScore"); }
    void setTaskScore(WSObject value) { set("taskScore", std::move(value)); }
    WSObject taskColor() const { return get("taskColor"); }
    void setTaskColor(WSObject value) { set("taskColor", std::move(value)); }
    WSObject taskValue() const { return get("taskValue"); }
    void setTaskValue(WSObject value) { set("taskValue", std::move(value)); }
};

}  // namespace kws
