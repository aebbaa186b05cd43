#include "KavloWebServices/DataTypes/WSScreentimeAllowance.h"

namespace kws {

const std::vector<std::string>& WSScreentimeAllowance::propertyNames() const {
    static const std::vector<std::string> names{"allowance", "limit", "weekDay", "managedUserId"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSScreentimeAllowance)

}  // namespace kws
