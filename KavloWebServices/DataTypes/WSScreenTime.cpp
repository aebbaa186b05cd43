#include "KavloWebServices/DataTypes/WSScreenTime.h"

namespace kws {

const std::vector<std::string>& WSScreenTime::propertyNames() const {
    static const std::vector<std::string> names{"startTime", "endTime"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSScreenTime)

}  // namespace kws
