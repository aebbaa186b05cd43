#include "KavloWebServices/DataTypes/WSRole.h"

namespace kws {

const std::vector<std::string>& WSRole::propertyNames() const {
    static const std::vector<std::string> names{"roleId", "roleName", "desc", "isDefault", "Privileges"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSRole)

}  // namespace kws
