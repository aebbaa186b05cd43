#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllAppsForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter/apps/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllApps() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("managed_user/filter/apps/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::searchApp(const WSObject& application) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Application", application);
    return scheduledOperationForApi("search", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::addApps(const WSObject& applications, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Applications"] = wrapList(applications, "Application");
    return scheduledOperationForApi("filter/apps/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateApps(const WSObject& applications, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["Applications"] = wrapList(applications, "Application");
    return scheduledOperationForApi("filter/apps/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::appControlsForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("app_control", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAppControls() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("app_controls/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateAppControls(const WSObject& appControl, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "AppControl", appControl);
    return scheduledOperationForApi("filter/apps/app_control/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listOfAppsInDevice(
    const WSObject& /*device*/,
    const WSObject& managedUser,
    const WSObject& /*appFilterSettings*/) {
    WSObjectDictionary input = sessionBlocks();
    if (!isAllUsers(managedUser)) put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("device/apps/list", std::move(input));
}

}  // namespace kws
