#pragma once

// A frequency of e-mail reports.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSReportFrequency : public WSDataType {
public:
    static constexpr const char* kClassName = "WSReportFrequency";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject reportFrequencyId() const { return get("reportFrequencyId"); }
    void setReportFrequencyId(WSObject value) { set("reportFrequencyId", std::move(value)); }
    WSObject reportFrequencyName() const { return get("reportFrequencyName"); }
    void setReportFrequencyName(WSObject value) { set("reportFrequencyName", std::move(value)); }
};

}  // namespace kws
