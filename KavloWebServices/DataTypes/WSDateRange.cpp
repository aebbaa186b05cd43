#include "KavloWebServices/DataTypes/WSDateRange.h"

namespace kws {

const std::vector<std::string>& WSDateRange::propertyNames() const {
    static const std::vector<std::string> names{"startDate", "endDate"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSDateRange)

}  // namespace kws
