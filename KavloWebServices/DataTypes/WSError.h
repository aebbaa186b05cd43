#pragma once

// One error of an answer's status.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSError : public WSDataType {
public:
    static constexpr const char* kClassName = "WSError";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject code() const { return get("code"); }
    void setCode(WSObject value) { set("code", std::move(value)); }
    WSObject message() const { return get("message"); }
    void setMessage(WSObject value) { set("message", std::move(value)); }
};

}  // namespace kws
