#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::getSelfModeDashboardSummary() {
    return scheduleWithSession("self/dashboard/summary", {});
}

std::shared_ptr<WSOperation> KavloWebServices::getSelfModeHappinessSetting() {
    return scheduleWithSession("self/happiness/setting", {});
}

std::shared_ptr<WSOperation> KavloWebServices::updateHappinessUserSettingInSelfMode(
    const WSObject& happinessUserSetting) {
    return scheduleWithSession("self/happiness/setting/update", {{"HappinessUserSetting", happinessUserSetting}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllHappinessResponsesSelfModeWithFilters(
    const WSObject& happinessFilters) {
    return scheduleWithSession("self/happiness/responses/list", {{"HappinessFilters", happinessFilters}});
}

std::shared_ptr<WSOperation> KavloWebServices::getHappinessResponseInSelfMode(const WSObject& happinessResponse) {
    return scheduleWithSession("self/happiness/response/get", {{"HappinessResponse", happinessResponse}});
}

std::shared_ptr<WSOperation> KavloWebServices::createHappinessResponseInSelfMode(const WSObject& happinessResponse) {
    return scheduleWithSession("self/happiness/response/create", {{"HappinessResponse", happinessResponse}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListInSelfModeWithFilters(
    const WSObject& mindfulnessFilters, const WSObject& range) {
    return scheduleWithSession("self/mindfulness/sessions/list",
                               {{"MindfulnessFilters", mindfulnessFilters}, {"Range", range}});
}

std::shared_ptr<WSOperation> KavloWebServices::getMindfulnessSessionSummaryInSelfModeWithFilters(
    const WSObject& mindfulnessFilters) {
    return scheduleWithSession("self/mindfulness/sessions/summary", {{"MindfulnessFilters", mindfulnessFilters}});
}

std::shared_ptr<WSOperation> KavloWebServices::mindfulnessSessionRewardClaimForUserSelfMode(
    const WSObject& mindfulnessSession) {
    return scheduleWithSession("self/mindfulness/session/reward/claim", {{"MindfulnessSession", mindfulnessSession}});
}

}  // namespace kws
