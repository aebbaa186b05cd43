#include "KavloWebServices/DataTypes/WSHappinessUserSetting.h"

namespace kws {

const std::vector<std::string>& WSHappinessUserSetting::propertyNames() const {
    static const std::vector<std::string> names{
        "uuid",          "question",        "questionUUID",  "reward",   "nextNotifyTimestamp",
        "managedUserId", "promptStartTime", "promptEndTime", "promptId", "applyForAll",
        "averageRating"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSHappinessUserSetting)

}  // namespace kws
