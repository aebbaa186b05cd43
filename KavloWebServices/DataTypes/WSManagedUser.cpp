#include "KavloWebServices/DataTypes/WSManagedUser.h"

namespace kws {

const std::vector<std::string>& WSManagedUser::propertyNames() const {
    static const std::vector<std::string> names{"childUserAccountId",
                                                "kavloUserId",
                                                "userName",
                                                "age",
                                                "gender",
                                                "thumbnail",
                                                "sorvelId",
                                                "filterLevelId",
                                                "lastActiveOn",
                                                "isActive",
                                                "timezone",
                                                "Devices",
                                                "Applications",
                                                "ScreenTimes",
                                                "SocialMedia",
                                                "Videos",
                                                "Networks",
                                                "ManagedUserTasks",
                                                "ScreentimeAllowances",
                                                "ScreenTimeOverride",
                                                "DinnerTime",
                                                "MindfulnessUserSetting",
                                                "HappinessResponses",
                                                "filterLevelName",
                                                "dashboardUrl"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSManagedUser)

}  // namespace kws
