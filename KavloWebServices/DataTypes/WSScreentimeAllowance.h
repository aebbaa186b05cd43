#pragma once

// The allowance of one day of the week.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSScreentimeAllowance : public WSDataType {
public:
    static constexpr const char* kClassName = "WSScreentimeAllowance";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject allowance() const { return get("allowance"); }
    void setAllowance(WSObject value) { set("allowance", std::move(value)); }
    WSObject limit() const { return get("limit"); }
    void setLimit(WSObject value) { set("limit", std::move(value)); }
    WSObject weekDay() const { return get("weekDay"); }
    void setWeekDay(WSObject value) { set("weekDay", std::move(value)); }
    WSObject managedUserId() const { return get("managedUserId"); }
    void setManagedUserId(WSObject value) { set("managedUserId", std::move(value)); }
};

}  // namespace kws
