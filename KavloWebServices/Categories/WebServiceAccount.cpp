#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"
#include "KavloWebServices/Private/WebServiceSession.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::signUp(const WSObject& user, const WSObject& client,
                                                      const WSObject& api) {
    webServiceSession_->setAutoLogin(true);
    return scheduleWith("signup", {{"User", user}, {"Client", client}, {"Api", api}});
}

std::shared_ptr<WSOperation> KavloWebServices::getOrganizationInfo() { return scheduleWithSession("organization", {}); }

std::shared_ptr<WSOperation> KavloWebServices::listAllRoles() { return scheduleWithSession("roles/list", {}); }

std::shared_ptr<WSOperation> KavloWebServices::getDashboardURL() { return scheduleWithSession("user/dashboard", {}); }

std::shared_ptr<WSOperation> KavloWebServices::listAllLaunchMessagesForClient(const WSObject& client,
                                                                              const WSObject& api) {
    return scheduleWith("launch_messages", {{"Session", session()}, {"Client", client}, {"Api", api}});
}

std::shared_ptr<WSOperation> KavloWebServices::getOrganizationUserInfo(const WSObject& user) {
    return scheduleWithSession("organization/user", {{"User", user}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllOrganizationUsers() {
    return scheduleWithSession("user/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::addOrganizationUserInfo(const WSObject& user, const WSObject& role) {
    return scheduleWithSession("user/add", {{"User", user}, {"Role", role}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateOrganizationUserInfo(const WSObject& user, const WSObject& role) {
    return scheduleWithSession("user/update", {{"User", user}, {"Role", role}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteOrganizationUserInfo(const WSObject& user) {
    return scheduleWithSession("user/delete", {{"User", user}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllOrganizationManagedUsersUnderUser(const WSObject& user) {
    return scheduleWithSession("user/managed_user/list", {{"User", user}});
}

std::shared_ptr<WSOperation> KavloWebServices::getOrganizationManagedUserInfo(const WSObject& managedUser) {
    return scheduleWithSession("organization/managed_user", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllOrganizationManagedUsers(const WSObject& managedUsers) {
    return scheduleWithSession("organization/managed_user/list",
                               {{"ManagedUsers", listIfGiven(managedUsers, "ManagedUser")}});
}

std::shared_ptr<WSOperation> KavloWebServices::addOrganizationManagedUserInfo(const WSObject& managedUser) {
    return scheduleWithSession("managed_user/add", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateOrganizationManagedUserInfo(const WSObject& managedUser) {
    return scheduleWithSession("managed_user/update", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteOrganizationManagedUserInfo(const WSObject& managedUser) {
    return scheduleWithSession("managed_user/delete", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::associateManagedUsers(const WSObject& managedUsers,
                                                                     const WSObject& user) {
    return scheduleWithSession("associate", {{"User", user}, {"ManagedUsers", listOf(managedUsers, "ManagedUser")}});
}

std::shared_ptr<WSOperation> KavloWebServices::disassociateManagedUsers(const WSObject& managedUsers,
                                                                        const WSObject& user) {
    return scheduleWithSession("disassociate", {{"User", user}, {"ManagedUsers", listOf(managedUsers, "ManagedUser")}});
}

std::shared_ptr<WSOperation> KavloWebServices::getTimezoneForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("timezone", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateTimezoneForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("timezone/update", {{"ManagedUser", managedUser}});
}

}  // namespace kws
