#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::addWebsiteRequest(const WSObject& websiteRequest,
                                                                 const WSObject& managedUser) {
    return scheduleWithSession("requests/website/add",
                               {{"WebsiteRequest", websiteRequest}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::addAppRequest(const WSObject& appRequest, const WSObject& managedUser) {
    return scheduleWithSession("requests/app/add", {{"AppRequest", appRequest}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllWebsiteRequestsForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("messages/website/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateWebsiteRequest(const WSObject& websiteRequest) {
    return scheduleWithSession("messages/website/update", {{"WebsiteRequest", websiteRequest}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateWebsiteRequests(const WSObject& websiteRequests) {
    return scheduleWithSession("messages/websites/update",
                               {{"WebsiteRequests", listOf(websiteRequests, "WebsiteRequest")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllAppRequestsForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("messages/app/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateAppRequest(const WSObject& appRequest) {
    return scheduleWithSession("messages/app/update", {{"AppRequest", appRequest}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateAppRequests(const WSObject& appRequests) {
    return scheduleWithSession("messages/apps/update", {{"AppRequests", listOf(appRequests, "AppRequest")}});
}

std::shared_ptr<WSOperation> KavloWebServices::registerNotificationsForDevice(const WSObject& device,
                                                                              const WSObject& client,
                                                                              const WSObject& api) {
    return scheduleWith("notifications/register",
                        {{"Session", session()}, {"Device", device}, {"Client", client}, {"Api", api}});
}

std::shared_ptr<WSOperation> KavloWebServices::registerNotificationsForDeviceInChild(const WSObject& device,
                                                                                     const WSObject& managedUser,
                                                                                     const WSObject& client,
                                                                                     const WSObject& api) {
    return scheduleWith(
        "managed_user/notifications/register",
        {{"Session", session()}, {"Device", device}, {"ManagedUser", managedUser}, {"Client", client}, {"Api", api}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllNotificationMessages() {
    return scheduleWithSession("messages/notifications/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::updateNotificationMessage(const WSObject& notificationMessage) {
    return scheduleWithSession("messages/notifications/update", {{"NotificationMessage", notificationMessage}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateNotificationMessageForChild(const WSObject& notificationMessage) {
    return scheduleWithSession("managed_user/messages/notifications/update",
                               {{"NotificationMessage", notificationMessage}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllMessages() { return scheduleWithSession("messages/list", {}); }

std::shared_ptr<WSOperation> KavloWebServices::listAllMessagesForChildUser(const WSObject& managedUser) {
    return scheduleWithSession("managed_user/messages/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::addScreenTimeRequest(const WSObject& screenTimeRequest,
                                                                    const WSObject& managedUser) {
    return scheduleWithSession("requests/screen_time/add",
                               {{"ScreenTimeRequest", screenTimeRequest}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllScreenTimeRequestsForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("messages/screen_time/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateScreenTimeRequest(const WSObject& screenTimeRequest) {
    return scheduleWithSession("messages/screen_time/update", {{"ScreenTimeRequest", screenTimeRequest}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateScreenTimeRequests(const WSObject& screenTimeRequests) {
    return scheduleWithSession("messages/screen_times/update",
                               {{"ScreenTimeRequests", listOf(screenTimeRequests, "ScreenTimeRequest")}});
}

}  // namespace kws
