#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllAppsForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("filter/apps/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllApps() {
    return scheduleWithSession("managed_user/filter/apps/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::searchApp(const WSObject& application) {
    return scheduleWithSession("search", {{"Application", application}});
}

std::shared_ptr<WSOperation> KavloWebServices::addApps(const WSObject& applications, const WSObject& managedUser) {
    return scheduleWithSession("filter/apps/add",
                               {{"ManagedUser", managedUser}, {"Applications", listOf(applications, "Application")}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateApps(const WSObject& applications, const WSObject& managedUser) {
    return scheduleWithSession("filter/apps/update",
                               {{"ManagedUser", managedUser}, {"Applications", listOf(applications, "Application")}});
}

std::shared_ptr<WSOperation> KavloWebServices::appControlsForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("app_control", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAppControls() {
    return scheduleWithSession("app_controls/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::updateAppControls(const WSObject& appControl,
                                                                 const WSObject& managedUser) {
    return scheduleWithSession("filter/apps/app_control/update",
                               {{"ManagedUser", managedUser}, {"AppControl", appControl}});
}

std::shared_ptr<WSOperation> KavloWebServices::listOfAppsInDevice(const WSObject& /*device*/,
                                                                  const WSObject& managedUser,
                                                                  const WSObject& /*appFilterSettings*/) {
    return scheduleWithSession("device/apps/list", {{"ManagedUser", unlessAllUsers(managedUser)}});
}

}  // namespace kws
