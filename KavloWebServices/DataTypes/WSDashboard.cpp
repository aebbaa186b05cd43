#include "KavloWebServices/DataTypes/WSDashboard.h"

namespace kws {

const std::vector<std::string>& WSDashboard::propertyNames() const {
    static const std::vector<std::string> names{"url"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSDashboard)

}  // namespace kws
