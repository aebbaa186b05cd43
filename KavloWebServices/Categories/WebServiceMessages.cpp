#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation>
KavloWebServices::addWebsiteRequest(const WSObject& websiteRequest, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "WebsiteRequest", websiteRequest);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("requests/website/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::addAppRequest(const WSObject& appRequest, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "AppRequest", appRequest);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("requests/app/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllWebsiteRequestsForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("messages/website/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateWebsiteRequest(const WSObject& websiteRequest) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "WebsiteRequest", websiteRequest);
    return scheduledOperationForApi("messages/website/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateWebsiteRequests(const WSObject& websiteRequests) {
    WSObjectDictionary input = sessionBlocks();
    input["WebsiteRequests"] = wrapList(websiteRequests, "WebsiteRequest");
    return scheduledOperationForApi("messages/websites/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAppRequestsForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("messages/app/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateAppRequest(const WSObject& appRequest) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "AppRequest", appRequest);
    return scheduledOperationForApi("messages/app/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateAppRequests(const WSObject& appRequests) {
    WSObjectDictionary input = sessionBlocks();
    input["AppRequests"] = wrapList(appRequests, "AppRequest");
    return scheduledOperationForApi("messages/apps/update", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::registerNotificationsForDevice(const WSObject& device, const WSObject& client, const WSObject& api) {
    WSObjectDictionary input{{"Session", session()}};
    put(input, "Device", device);
    put(input, "Client", client);
    put(input, "Api", api);
    return scheduledOperationForApi("notifications/register", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::registerNotificationsForDeviceInChild(
    const WSObject& device,
    const WSObject& managedUser,
    const WSObject& client,
    const WSObject& api) {
    WSObjectDictionary input{{"Session", session()}};
    put(input, "Device", device);
    put(input, "ManagedUser", managedUser);
    put(input, "Client", client);
    put(input, "Api", api);
    return scheduledOperationForApi("managed_user/notifications/register", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllNotificationMessages() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("messages/notifications/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateNotificationMessage(const WSObject& notificationMessage) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "NotificationMessage", notificationMessage);
    return scheduledOperationForApi("messages/notifications/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateNotificationMessageForChild(const WSObject& notificationMessage) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "NotificationMessage", notificationMessage);
    return scheduledOperationForApi("managed_user/messages/notifications/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMessages() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("messages/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMessagesForChildUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user/messages/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::addScreenTimeRequest(const WSObject& screenTimeRequest, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ScreenTimeRequest", screenTimeRequest);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("requests/screen_time/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllScreenTimeRequestsForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("messages/screen_time/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateScreenTimeRequest(const WSObject& screenTimeRequest) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ScreenTimeRequest", screenTimeRequest);
    return scheduledOperationForApi("messages/screen_time/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateScreenTimeRequests(const WSObject& screenTimeRequests) {
    WSObjectDictionary input = sessionBlocks();
    input["ScreenTimeRequests"] = wrapList(screenTimeRequests, "ScreenTimeRequest");
    return scheduledOperationForApi("messages/screen_times/update", std::move(input));
}

}  // namespace kws
