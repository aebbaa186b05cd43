#pragma once

// The page window of a mindfulness session list, carried as "Range".

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessRange : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessRange";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject initialValue() const { return get("initialValue"); }
    void setInitialValue(WSObject value) { set("initialValue", std::move(value)); }
    WSObject rangeCount() const { return get("rangeCount"); }
    void setRangeCount(WSObject value) { set("rangeCount", std::move(value)); }
};

}  // namespace kws
