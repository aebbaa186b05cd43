#include "KavloWebServices/DataTypes/WSClone.h"

namespace kws {

const std::vector<std::string>& WSClone::propertyNames() const {
    static const std::vector<std::string> names{"ManagedUser"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSClone)

}  // namespace kws
