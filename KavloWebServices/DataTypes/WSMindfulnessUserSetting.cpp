#include "KavloWebServices/DataTypes/WSMindfulnessUserSetting.h"

namespace kws {

const std::vector<std::string>& WSMindfulnessUserSetting::propertyNames() const {
    static const std::vector<std::string> names{"reward",   "settingId", "categories",
                                                "ageBands", "isAllow",   "lastUpdatedBy"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSMindfulnessUserSetting)

}  // namespace kws
