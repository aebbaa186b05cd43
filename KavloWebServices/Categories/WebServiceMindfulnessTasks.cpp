#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListForOrganizationWithFilters(
    const WSObject& mindfulnessFilters, const WSObject& range) {
    return scheduleWithSession("organization/mindfulness/sessions/list",
                               {{"MindfulnessFilters", mindfulnessFilters}, {"Range", range}});
}

std::shared_ptr<WSOperation> KavloWebServices::addMindfulnessUserSetting(const WSObject& mindfulnessUserSetting,
                                                                         const WSObject& managedUser) {
    return scheduleWithSession("setting/add",
                               {{"MindfulnessUserSetting", mindfulnessUserSetting}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateMindfulnessUserSetting(const WSObject& mindfulnessUserSetting) {
    return scheduleWithSession("setting/update", {{"MindfulnessUserSetting", mindfulnessUserSetting}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessUserSettingsForUser(const WSObject& managedUser) {
    return scheduleWithSession("settings/list", {{"ManagedUser", unlessAllUsers(managedUser)}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListForChildUser(
    const WSObject& managedUser, const WSObject& mindfulnessFilters, const WSObject& range) {
    return scheduleWithSession(
        "managed_user/mindfulness/sessions/list",
        {{"ManagedUser", managedUser}, {"MindfulnessFilters", mindfulnessFilters}, {"Range", range}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListForUser(const WSObject& managedUser,
                                                                                    const WSObject& mindfulnessFilters,
                                                                                    const WSObject& range) {
    return scheduleWithSession(
        "user/managed_user/mindfulness/sessions/list",
        {{"ManagedUser", managedUser}, {"MindfulnessFilters", mindfulnessFilters}, {"Range", range}});
}

std::shared_ptr<WSOperation> KavloWebServices::getMindfulnessSessionHistoryForUser(const WSObject& managedUser,
                                                                                   const WSObject& mindfulnessSession) {
    return scheduleWithSession("session/history",
                               {{"ManagedUser", managedUser}, {"MindfulnessSession", mindfulnessSession}});
}

std::shared_ptr<WSOperation> KavloWebServices::getMindfulnessSummaryForUser(const WSObject& managedUser) {
    return scheduleWithSession("sessions/summary", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::mindfulnessSessionRewardClaimForUser(
    const WSObject& managedUser, const WSObject& mindfulnessSession) {
    return scheduleWithSession("reward/claim",
                               {{"ManagedUser", managedUser}, {"MindfulnessSession", mindfulnessSession}});
}

std::shared_ptr<WSOperation> KavloWebServices::getMindfulnessSessionSummaryForOrganizationWithFilters(
    const WSObject& mindfulnessFilters) {
    return scheduleWithSession("/organization/mindfulness/sessions/summary",
                               {{"MindfulnessFilters", mindfulnessFilters}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAmbienceAudios() { return scheduleWithSession("audio/list", {}); }

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessTags() { return scheduleWithSession("tags/list", {}); }

}  // namespace kws
