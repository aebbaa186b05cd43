#include "KavloWebServices/DataTypes/WSReportType.h"

namespace kws {

const std::vector<std::string>& WSReportType::propertyNames() const {
    static const std::vector<std::string> names{"reportTypeId", "reportTypeName"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSReportType)

}  // namespace kws
