#include "KavloWebServices/DataTypes/WSNotification.h"

namespace kws {

const std::vector<std::string>& WSNotification::propertyNames() const {
    static const std::vector<std::string> names{
        "notificationId", "uuid",     "notificationName", "optionKeys",      "desc",
        "code",           "isHidden", "isEnabled",        "notifyAfterDays", "notifyBeforeDays"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSNotification)

}  // namespace kws
