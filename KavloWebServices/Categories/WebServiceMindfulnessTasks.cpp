#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListForOrganizationWithFilters(
    const WSObject& mindfulnessFilters,
    const WSObject& range) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "MindfulnessFilters", mindfulnessFilters);
    put(input, "Range", range);
    return scheduledOperationForApi("organization/mindfulness/sessions/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::addMindfulnessUserSetting(const WSObject& mindfulnessUserSetting, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "MindfulnessUserSetting", mindfulnessUserSetting);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("setting/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateMindfulnessUserSetting(const WSObject& mindfulnessUserSetting) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "MindfulnessUserSetting", mindfulnessUserSetting);
    return scheduledOperationForApi("setting/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessUserSettingsForUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    if (!isAllUsers(managedUser)) put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("settings/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListForChildUser(
    const WSObject& managedUser,
    const WSObject& mindfulnessFilters,
    const WSObject& range) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "MindfulnessFilters", mindfulnessFilters);
    put(input, "Range", range);
    return scheduledOperationForApi("managed_user/mindfulness/sessions/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessSessionListForUser(
    const WSObject& managedUser,
    const WSObject& mindfulnessFilters,
    const WSObject& range) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "MindfulnessFilters", mindfulnessFilters);
    put(input, "Range", range);
    return scheduledOperationForApi("user/managed_user/mindfulness/sessions/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::getMindfulnessSessionHistoryForUser(const WSObject& managedUser, const WSObject& mindfulnessSession) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "MindfulnessSession", mindfulnessSession);
    return scheduledOperationForApi("session/history", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getMindfulnessSummaryForUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("sessions/summary", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::mindfulnessSessionRewardClaimForUser(
    const WSObject& managedUser,
    const WSObject& mindfulnessSession) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "MindfulnessSession", mindfulnessSession);
    return scheduledOperationForApi("reward/claim", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::getMindfulnessSessionSummaryForOrganizationWithFilters(const WSObject& mindfulnessFilters) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "MindfulnessFilters", mindfulnessFilters);
    return scheduledOperationForApi("/organization/mindfulness/sessions/summary", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAmbienceAudios() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("audio/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMindfulnessTags() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("tags/list", std::move(input));
}

}  // namespace kws
