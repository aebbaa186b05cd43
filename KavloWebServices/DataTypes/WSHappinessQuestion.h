#pragma once

// A happiness question.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSHappinessQuestion : public WSDataType {
public:
    static constexpr const char* kClassName = "WSHappinessQuestion";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject uuid() const { return get("uuid"); }
    void setUuid(WSObject value) { set("uuid", std::move(value)); }
    WSObject question() const { return get("question"); }
    void setQuestion(WSObject value) { set("question", std::move(value)); }
};

}  // namespace kws
