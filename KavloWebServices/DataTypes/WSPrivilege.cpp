#include "KavloWebServices/DataTypes/WSPrivilege.h"

namespace kws {

const std::vector<std::string>& WSPrivilege::propertyNames() const {
    static const std::vector<std::string> names{"privilegeId", "privilegeName", "desc",
                                                "resource",    "action",        "isHidden"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSPrivilege)

}  // namespace kws
