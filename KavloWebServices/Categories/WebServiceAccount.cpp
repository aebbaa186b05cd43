#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation>
KavloWebServices::signUp(const WSObject& user, const WSObject& client, const WSObject& api) {
    WSObjectDictionary input;
    webServiceSession_->setAutoLogin(true);
    put(input, "User", user);
    put(input, "Client", client);
    put(input, "Api", api);
    return scheduledOperationForApi("signup", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getOrganizationInfo() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("organization", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllRoles() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("roles/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getDashboardURL() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("user/dashboard", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::listAllLaunchMessagesForClient(const WSObject& client, const WSObject& api) {
    WSObjectDictionary input{{"Session", session()}};
    put(input, "Client", client);
    put(input, "Api", api);
    return scheduledOperationForApi("launch_messages", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getOrganizationUserInfo(const WSObject& user) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    return scheduledOperationForApi("organization/user", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllOrganizationUsers() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("user/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::addOrganizationUserInfo(const WSObject& user, const WSObject& role) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    put(input, "Role", role);
    return scheduledOperationForApi("user/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateOrganizationUserInfo(const WSObject& user, const WSObject& role) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    put(input, "Role", role);
    return scheduledOperationForApi("user/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteOrganizationUserInfo(const WSObject& user) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    return scheduledOperationForApi("user/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllOrganizationManagedUsersUnderUser(const WSObject& user) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    return scheduledOperationForApi("user/managed_user/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getOrganizationManagedUserInfo(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("organization/managed_user", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllOrganizationManagedUsers(const WSObject& managedUsers) {
    WSObjectDictionary input = sessionBlocks();
    putListIfGiven(input, "ManagedUsers", managedUsers, "ManagedUser");
    return scheduledOperationForApi("organization/managed_user/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::addOrganizationManagedUserInfo(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateOrganizationManagedUserInfo(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteOrganizationManagedUserInfo(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user/delete", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::associateManagedUsers(const WSObject& managedUsers, const WSObject& user) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    input["ManagedUsers"] = wrapList(managedUsers, "ManagedUser");
    return scheduledOperationForApi("associate", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::disassociateManagedUsers(const WSObject& managedUsers, const WSObject& user) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    input["ManagedUsers"] = wrapList(managedUsers, "ManagedUser");
    return scheduledOperationForApi("disassociate", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getTimezoneForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("timezone", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateTimezoneForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("timezone/update", std::move(input));
}

}  // namespace kws
