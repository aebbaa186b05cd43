#include "KavloWebServices/DataTypes/WSWellnessSummary.h"

namespace kws {

const std::vector<std::string>& WSWellnessSummary::propertyNames() const {
    static const std::vector<std::string> names{"Happiness", "Mindfulness", "Task", "Overall"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSWellnessSummary)

}  // namespace kws
