#include "KavloWebServices/DataTypes/WSDinnerTime.h"

namespace kws {

const std::vector<std::string>& WSDinnerTime::propertyNames() const {
    static const std::vector<std::string> names{"startTime", "endTime", "on"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSDinnerTime)

}  // namespace kws
