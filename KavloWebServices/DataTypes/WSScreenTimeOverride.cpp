#include "KavloWebServices/DataTypes/WSScreenTimeOverride.h"

namespace kws {

const std::vector<std::string>& WSScreenTimeOverride::propertyNames() const {
    static const std::vector<std::string> names{"startTime", "endTime", "allowed", "expiry"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSScreenTimeOverride)

}  // namespace kws
