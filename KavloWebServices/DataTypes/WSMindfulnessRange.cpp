#include "KavloWebServices/DataTypes/WSMindfulnessRange.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessRange::propertyNames() const {
    static const std::vector<std::string> names{"initialValue", "rangeCount"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessRange)

}  // namespace kws
