#include "KavloWebServices/DataTypes/WSFilterLevel.h"

namespace kws {

const std::vector<std::string>& WSFilterLevel::propertyNames() const {
    static const std::vector<std::string> names{"filterLevelId", "uuid",       "filterLevelName", "description",
                                                "displayOrder",  "maxAge",     "SocialMedia",     "Videos",
                                                "Categories",    "ScreenTimes"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSFilterLevel)

}  // namespace kws
