#pragma once

// A mindfulness tag.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSMindfulnessTag : public WSDataType {
public:
    static constexpr const char* kClassName = "WSMindfulnessTag";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject tagId() const { return get("tagId"); }
    void setTagId(WSObject value) { set("tagId", std::move(value)); }
    WSObject name() const { return get("name"); }
    void setName(WSObject value) { set("name", std::move(value)); }
    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
};

}  // namespace kws
