#pragma once

// The filters of a task list.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSCustomTaskFilters : public WSDataType {
public:
    static constexpr const char* kClassName = "WSCustomTaskFilters";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject DateRange() const { return get("DateRange"); }
    void setDateRange(WSObject value) { set("DateRange", std::move(value)); }
    WSObject ManagedUser() const { return get("ManagedUser"); }
    void setManagedUser(WSObject value) { set("ManagedUser", std::move(value)); }
};

}  // namespace kws
