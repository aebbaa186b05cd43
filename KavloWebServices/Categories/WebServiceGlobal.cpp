#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalNotifications() {
    return scheduleWithSession("notifications", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalFilterLevels() {
    return scheduleWithSession("filter_levels", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalCategories() {
    return scheduleWithSession("categories", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalSocialMedias() {
    return scheduleWithSession("social_media", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalVideos() { return scheduleWithSession("videos", {}); }

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalBlockedCategoriesWithFilterLevel(
    const WSObject& filterLevel) {
    return scheduleWithSession("blocked_categories", {{"FilterLevel", filterLevel}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalBlockedSocialMediasWithFilterLevel(
    const WSObject& filterLevel) {
    return scheduleWithSession("blocked_social_media", {{"FilterLevel", filterLevel}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalBlockedVideosWithFilterLevel(const WSObject& filterLevel) {
    return scheduleWithSession("blocked_videos", {{"FilterLevel", filterLevel}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalReportTypes() {
    return scheduleWithSession("report_types", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalReportFrequencies() {
    return scheduleWithSession("report_frequencies", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalScreenTimes() {
    return scheduleWithSession("screen_times", {});
}

}  // namespace kws
