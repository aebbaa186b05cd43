#include "KavloWebServices/DataTypes/WSSession.h"

namespace kws {

const std::vector<std::string>& WSSession::propertyNames() const {
    static const std::vector<std::string> names{"token", "serverTime", "User", "Client"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSSession)

}  // namespace kws
