#include "KavloWebServices/DataTypes/WSFilterSummary.h"

namespace kws {

const std::vector<std::string>& WSFilterSummary::propertyNames() const {
    static const std::vector<std::string> names{
        "categoriesPresent", "urlsPresent",        "screenTimePresent", "timeLimitsPresent", "phrasesPresent",
        "videosPresent",     "socialMediaPresent", "appsPresent",       "updatedTime",       "managedUserId"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSFilterSummary)

}  // namespace kws
