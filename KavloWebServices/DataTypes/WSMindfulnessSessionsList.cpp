#include "KavloWebServices/DataTypes/WSMindfulnessSessionsList.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessSessionsList::propertyNames() const {
    static const std::vector<std::string> names{"totalCount", "MindfulnessSession"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessSessionsList)

}  // namespace kws
