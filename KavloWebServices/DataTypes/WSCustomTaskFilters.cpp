#include "KavloWebServices/DataTypes/WSCustomTaskFilters.h"

namespace kws {

const std::vector<std::string>& WSCustomTaskFilters::propertyNames() const {
    static const std::vector<std::string> names{"DateRange", "ManagedUser"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSCustomTaskFilters)

}  // namespace kws
