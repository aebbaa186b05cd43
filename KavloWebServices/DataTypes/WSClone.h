#pragma once

// The "Clone" input of the clone operation.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSClone : public WSDataType {
public:
    static constexpr const char* kClassName = "WSClone";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject ManagedUser() const { return get("ManagedUser"); }
    void setManagedUser(WSObject value) { set("ManagedUser", std::move(value)); }
};

}  // namespace kws
