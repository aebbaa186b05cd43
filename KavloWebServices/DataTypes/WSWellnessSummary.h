#pragma once

// The combined wellness summary.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSWellnessSummary : public WSDataType {
public:
    static constexpr const char* kClassName = "WSWellnessSummary";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject Happiness() const { return get("Happiness"); }
    void setHappiness(WSObject value) { set("Happiness", std::move(value)); }
    WSObject Mindfulness() const { return get("Mindfulness"); }
    void setMindfulness(WSObject value) { set("Mindfulness", std::move(value)); }
    WSObject Task() const { return get("Task"); }
    void setTask(WSObject value) { set("Task", std::move(value)); }
    WSObject Overall() const { return get("Overall"); }
    void setOverall(WSObject value) { set("Overall", std::move(value)); }
};

}  // namespace kws
