#include "KavloWebServices/DataTypes/WSMindfulnessSummary.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessSummary::propertyNames() const {
    static const std::vector<std::string> names{"hourSpent", "level"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessSummary)

}  // namespace kws
