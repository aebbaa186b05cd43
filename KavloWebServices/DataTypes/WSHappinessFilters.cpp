#include "KavloWebServices/DataTypes/WSHappinessFilters.h"

namespace kws {

const std::vector<std::string>& WSHappinessFilters::propertyNames() const {
    static const std::vector<std::string> names{"ManagedUser", "HappinessQuestion", "DateRange"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSHappinessFilters)

}  // namespace kws
