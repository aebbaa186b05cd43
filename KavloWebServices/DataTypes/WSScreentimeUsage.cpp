#include "KavloWebServices/DataTypes/WSScreentimeUsage.h"

namespace kws {

const std::vector<std::string>& WSScreentimeUsage::propertyNames() const {
    static const std::vector<std::string> names{"startTime",
                                                "endTime",
                                                "minutes",
                                                "availableMinutes",
                                                "forceEnd",
                                                "currentTime",
                                                "availableRewards",
                                                "usedSeconds",
                                                "managedUserId",
                                                "usedScreentime",
                                                "availableScreentime",
                                                "availableAllowance",
                                                "totalScreentime",
                                                "totalAllowance",
                                                "totalParentAllowance",
                                                "availableParentAllowance",
                                                "totalRewardAllowance",
                                                "totalRewardTime",
                                                "availableRewardAllowance",
                                                "todayReward",
                                                "screen_time_override",
                                                "ScreenTimes"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSScreentimeUsage)

}  // namespace kws
