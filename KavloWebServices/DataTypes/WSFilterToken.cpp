#include "KavloWebServices/DataTypes/WSFilterToken.h"

namespace kws {

const std::vector<std::string>& WSFilterToken::propertyNames() const {
    static const std::vector<std::string> names{"managedUserId", "filterToken"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSFilterToken)

}  // namespace kws
