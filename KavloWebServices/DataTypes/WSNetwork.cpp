#include "KavloWebServices/DataTypes/WSNetwork.h"

namespace kws {

const std::vector<std::string>& WSNetwork::propertyNames() const {
    static const std::vector<std::string> names{"uuid", "address", "mask", "intranetOnly"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSNetwork)

}  // namespace kws
