#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalNotifications() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("notifications", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalFilterLevels() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("filter_levels", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalCategories() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("categories", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalSocialMedias() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("social_media", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalVideos() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("videos", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::listAllGlobalBlockedCategoriesWithFilterLevel(const WSObject& filterLevel) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "FilterLevel", filterLevel);
    return scheduledOperationForApi("blocked_categories", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::listAllGlobalBlockedSocialMediasWithFilterLevel(const WSObject& filterLevel) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "FilterLevel", filterLevel);
    return scheduledOperationForApi("blocked_social_media", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalBlockedVideosWithFilterLevel(const WSObject& filterLevel) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "FilterLevel", filterLevel);
    return scheduledOperationForApi("blocked_videos", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalReportTypes() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("report_types", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalReportFrequencies() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("report_frequencies", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllGlobalScreenTimes() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("screen_times", std::move(input));
}

}  // namespace kws
