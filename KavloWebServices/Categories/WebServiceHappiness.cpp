#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllHappinessQuestions() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("happiness/questions/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::addHappinessUserSetting(const WSObject& happinessUserSetting, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessUserSetting", happinessUserSetting);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("happiness/settings/add", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateHappinessUserSetting(const WSObject& happinessUserSetting, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessUserSetting", happinessUserSetting);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("happiness/settings/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteHappinessUserSetting(const WSObject& happinessUserSetting) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessUserSetting", happinessUserSetting);
    return scheduledOperationForApi("happiness/settings/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllHappinessUserSettingsForChildUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    if (!isAllUsers(managedUser)) put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("happiness/settings/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::listAllHappinessResponsesForUserWithFilters(const WSObject& happinessFilters) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessFilters", happinessFilters);
    return scheduledOperationForApi("happiness/responses/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::listAllHappinessResponsesForChildUserWithFilters(const WSObject& happinessFilters) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "HappinessFilters", happinessFilters);
    return scheduledOperationForApi("managed_user/happiness/responses/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::getHappinessResponseForUser(const WSObject& managedUser, const WSObject& happinessResponse) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "HappinessResponse", happinessResponse);
    return scheduledOperationForApi("happiness/response/get", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::createHappinessResponseForUser(const WSObject& managedUser, const WSObject& happinessResponse) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "HappinessResponse", happinessResponse);
    return scheduledOperationForApi("happiness/response/create", std::move(input));
}

}  // namespace kws
