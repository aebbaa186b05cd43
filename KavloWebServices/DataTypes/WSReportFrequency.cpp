#include "KavloWebServices/DataTypes/WSReportFrequency.h"

namespace kws {

const std::vector<std::string>& WSReportFrequency::propertyNames() const {
    static const std::vector<std::string> names{"reportFrequencyId", "reportFrequencyName"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSReportFrequency)

}  // namespace kws
