#include "KavloWebServices/DataTypes/WSMindfulnessTag.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessTag::propertyNames() const {
    static const std::vector<std::string> names{"tagId", "name", "uuid"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessTag)

}  // namespace kws
