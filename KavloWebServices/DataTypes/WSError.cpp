#include "KavloWebServices/DataTypes/WSError.h"

namespace kws {

const std::vector<std::string>& WSError::propertyNames() const {
    static const std::vector<std::string> names{"code", "message"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSError)

}  // namespace kws
