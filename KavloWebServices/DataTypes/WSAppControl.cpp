#include "KavloWebServices/DataTypes/WSAppControl.h"

namespace kws {

const std::vector<std::string>& WSAppControl::propertyNames() const {
    static const std::vector<std::string> names{"whitelistOnly", "allowInstall", "blacklistNewApps", "managedUserId"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSAppControl)

}  // namespace kws
