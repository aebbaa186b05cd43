#pragma once

// The "Status" block of every answer; "000" is success.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSStatus : public WSDataType {
public:
    static constexpr const char* kClassName = "WSStatus";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject code() const { return get("code"); }
    void setCode(WSObject value) { set("code", std::move(value)); }
    WSObject message() const { return get("message"); }
    void setMessage(WSObject value) { set("message", std::move(value)); }
    WSObject message_es() const { return get("message_es"); }
    void setMessage_es(WSObject value) { set("message_es", std::move(value)); }
    WSObject errors() const { return get("errors"); }
    void setErrors(WSObject value) { set("errors", std::move(value)); }
};

}  // namespace kws
