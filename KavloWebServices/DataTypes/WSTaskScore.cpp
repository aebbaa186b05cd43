#include "KavloWebServices/DataTypes/WSTaskScore.h"

namespace kws {

const std::vector<std::string>& WSTaskScore::propertyNames() const {
    static const std::vector<std::string> names{"taskScore", "taskColor", "taskValue"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSTaskScore)

}  // namespace kws
