#include "KavloWebServices/DataTypes/WSEmailReport.h"

namespace kws {

const std::vector<std::string>& WSEmailReport::propertyNames() const {
    static const std::vector<std::string> names{"emailReportId", "frequencyId", "day",
                                                "emailCopies",   "formatId",    "timezone"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSEmailReport)

}  // namespace kws
