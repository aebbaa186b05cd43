#pragma once

// The filters of a happiness answer list.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSHappinessFilters : public WSDataType {
public:
    static constexpr const char* kClassName = "WSHappinessFilters";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject ManagedUser() const { return get("ManagedUser"); }
    void setManagedUser(WSObject value) { set("ManagedUser", std::move(value)); }
    WSObject HappinessQuestion() const { return get("HappinessQuestion"); }
    void setHappinessQuestion(WSObject value) { set("HappinessQuestion", std::move(value)); }
    WSObject DateRange() const { return get("DateRange"); }
    void setDateRange(WSObject value) { set("DateRange", std::move(value)); }
};

}  // namespace kws
