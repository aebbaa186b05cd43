#pragma once

// A kind of e-mail report.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSReportType : public WSDataType {
public:
    static constexpr const char* kClassName = "WSReportType";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject reportTypeId() const { return get("reportTypeId"); }
    void setReportTypeId(WSObject value) { set("reportTypeId", std::move(value)); }
    WSObject reportTypeName() const { return get("reportTypeName"); }
    void setReportTypeName(WSObject value) { set("reportTypeName", std::move(value)); }
};

}  // namespace kws
