#pragma once

// A range of dates.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSDateRange : public WSDataType {
public:
    static constexpr const char* kClassName = "WSDateRange";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject startDate() const { return get("startDate"); }
    void setStartDate(WSObject value) { set("startDate", std::move(value)); }
    WSObject endDate() const { return get("endDate"); }
    void setEndDate(WSObject value) { set("endDate", std::move(value)); }
};

}  // namespace kws
