#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::getSelfModeDashboardSummary() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("self/dashboard/summary", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getSelfModeHappinessSetting() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("self/happiness/setting", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateHappinessUserSettingInSelfMode(const WSObject& happinessUserSetting) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessUserSetting", happinessUserSetting);
    return scheduledOperationForApi("self/happiness/setting/update", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::listAllHappinessResponsesSelfModeWithFilters(const WSObject& happinessFilters) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessFilters", happinessFilters);
    return scheduledOperationForApi("self/happiness/responses/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getHappinessResponseInSelfMode(const WSObject& happinessResponse) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessResponse", happinessResponse);
    return scheduledOperationForApi("self/happiness/response/get", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::createHappinessResponseInSelfMode(const WSObject& happinessResponse) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessResponse", happinessResponse);
    return scheduledOperationForApi("self/happiness/response/create", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListInSelfModeWithFilters(
    const WSObject& mindfulnessFilters,
    const WSObject& range) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "MindfulnessFilters", mindfulnessFilters);
    put(input, "Range", range);
    return scheduledOperationForApi("self/mindfulness/sessions/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::getMindfulnessSessionSummaryInSelfModeWithFilters(const WSObject& mindfulnessFilters) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "MindfulnessFilters", mindfulnessFilters);
    return scheduledOperationForApi("self/mindfulness/sessions/summary", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::mindfulnessSessionRewardClaimForUserSelfMode(const WSObject& mindfulnessSession) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "MindfulnessSession", mindfulnessSession);
    return scheduledOperationForApi("self/mindfulness/session/reward/claim", std::move(input));
}

}  // namespace kws
