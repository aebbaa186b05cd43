#pragma once

// One e-mail report setting of the account.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSEmailReport : public WSDataType {
public:
    static constexpr const char* kClassName = "WSEmailReport";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject emailReportId() const { return get("emailReportId"); }
    void setEmailReportId(WSObject value) { set("emailReportId", std::move(value)); }
    WSObject frequencyId() const { return get("frequencyId"); }
    void setFrequencyId(WSObject value) { set("frequencyId", std::move(value)); }
    WSObject day() const { return get("day"); }
    void setDay(WSObject value) { set("day", std::move(value)); }
    WSObject emailCopies() const { return get("emailCopies"); }
    void setEmailCopies(WSObject value) { set("emailCopies", std::move(value)); }
    WSObject formatId() const { return get("formatId"); }
    void setFormatId(WSObject value) { set("formatId", std::move(value)); }
    WSObject timezone() const { return get("timezone"); }
    void setTimezone(WSObject value) { set("timezone", std::move(value)); }
};

}  // namespace kws
