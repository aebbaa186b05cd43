#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllHappinessQuestions() {
    return scheduleWithSession("happiness/questions/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::addHappinessUserSetting(const WSObject& happinessUserSetting,
                                                                       const WSObject& managedUser) {
    return scheduleWithSession("happiness/settings/add",
                               {{"HappinessUserSetting", happinessUserSetting}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateHappinessUserSetting(const WSObject& happinessUserSetting,
                                                                          const WSObject& managedUser) {
    return scheduleWithSession("happiness/settings/update",
                               {{"HappinessUserSetting", happinessUserSetting}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteHappinessUserSetting(const WSObject& happinessUserSetting) {
    return scheduleWithSession("happiness/settings/delete", {{"HappinessUserSetting", happinessUserSetting}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllHappinessUserSettingsForChildUser(const WSObject& managedUser) {
    return scheduleWithSession("happiness/settings/list", {{"ManagedUser", unlessAllUsers(managedUser)}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllHappinessResponsesForUserWithFilters(
    const WSObject& happinessFilters) {
    return scheduleWithSession("happiness/responses/list", {{"HappinessFilters", happinessFilters}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllHappinessResponsesForChildUserWithFilters(
    const WSObject& happinessFilters) {
    return scheduleWithSession("managed_user/happiness/responses/list", {{"HappinessFilters", happinessFilters}});
}

std::shared_ptr<WSOperation> KavloWebServices::getHappinessResponseForUser(const WSObject& managedUser,
                                                                           const WSObject& happinessResponse) {
    return scheduleWithSession("happiness/response/get",
                               {{"ManagedUser", managedUser}, {"HappinessResponse", happinessResponse}});
}

std::shared_ptr<WSOperation> KavloWebServices::createHappinessResponseForUser(const WSObject& managedUser,
                                                                              const WSObject& happinessResponse) {
    return scheduleWithSession("happiness/response/create",
                               {{"ManagedUser", managedUser}, {"HappinessResponse", happinessResponse}});
}

}  // namespace kws
