#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllNotifications() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("settings/notifications", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateNotificationInfo(const WSObject& notifications) {
    WSObjectDictionary input = sessionBlocks();
    input["Notifications"] = wrapList(notifications, "Notification");
    return scheduledOperationForApi("settings/notifications/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllEmailReports() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("email_reports", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::addEmailReportInfo(const WSObject& emailReport) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "EmailReport", emailReport);
    return scheduledOperationForApi("settings/email_reports/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateEmailReportInfo(const WSObject& emailReport) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "EmailReport", emailReport);
    return scheduledOperationForApi("settings/email_reports/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteEmailReportInfo() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("settings/email_reports/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getUserInfo() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("user", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllUsers() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updatePasswordInfoForUser(const WSObject& user) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "User", user);
    return scheduledOperationForApi("password/update", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::resetPasswordInfoForUser(const WSObject& user, const WSObject& client, const WSObject& api) {
    WSObjectDictionary input;
    put(input, "User", user);
    put(input, "Client", client);
    put(input, "Api", api);
    return scheduledOperationForApi("reset", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getManagedUserInfo(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllManagedUsers() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("managed_user/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllScreenTimesForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user/screen_time/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateScreenTimes(const WSObject& screenTimes, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["ScreenTimes"] = wrapList(screenTimes, "ScreenTime");
    return scheduledOperationForApi("managed_user/screen_time/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllScreenTimes() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("screen_time/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateScreenTimesOverrides(const WSObject& screenTimeOverride, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ScreenTimeOverride", screenTimeOverride);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("override", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateDinnerTime(const WSObject& dinnerTime, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "DinnerTime", dinnerTime);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("dinner_time/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteScreenTimeForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user/screen_time/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteScreenTimeOverrideForManagedUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("override/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::cloneManagedUser(const WSObject& managedUser, const WSObject& clone) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "Clone", clone);
    return scheduledOperationForApi("clone", std::move(input));
}

}  // namespace kws
