#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::listAllNotifications() {
    return scheduleWithSession("settings/notifications", {});
}

std::shared_ptr<WSOperation> KavloWebServices::updateNotificationInfo(const WSObject& notifications) {
    return scheduleWithSession("settings/notifications/update",
                               {{"Notifications", listOf(notifications, "Notification")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllEmailReports() {
    return scheduleWithSession("email_reports", {});
}

std::shared_ptr<WSOperation> KavloWebServices::addEmailReportInfo(const WSObject& emailReport) {
    return scheduleWithSession("settings/email_reports/add", {{"EmailReport", emailReport}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateEmailReportInfo(const WSObject& emailReport) {
    return scheduleWithSession("settings/email_reports/update", {{"EmailReport", emailReport}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteEmailReportInfo() {
    return scheduleWithSession("settings/email_reports/delete", {});
}

std::shared_ptr<WSOperation> KavloWebServices::getUserInfo() { return scheduleWithSession("user", {}); }

std::shared_ptr<WSOperation> KavloWebServices::listAllUsers() { return scheduleWithSession("list", {}); }

std::shared_ptr<WSOperation> KavloWebServices::updatePasswordInfoForUser(const WSObject& user) {
    return scheduleWithSession("password/update", {{"User", user}});
}

std::shared_ptr<WSOperation> KavloWebServices::resetPasswordInfoForUser(const WSObject& user, const WSObject& client,
                                                                        const WSObject& api) {
    return scheduleWith("reset", {{"User", user}, {"Client", client}, {"Api", api}});
}

std::shared_ptr<WSOperation> KavloWebServices::getManagedUserInfo(const WSObject& managedUser) {
    return scheduleWithSession("managed_user", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllManagedUsers() {
    return scheduleWithSession("managed_user/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllScreenTimesForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("managed_user/screen_time/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateScreenTimes(const WSObject& screenTimes,
                                                                 const WSObject& managedUser) {
    return scheduleWithSession("managed_user/screen_time/update",
                               {{"ManagedUser", managedUser}, {"ScreenTimes", listOf(screenTimes, "ScreenTime")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllScreenTimes() {
    return scheduleWithSession("screen_time/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::updateScreenTimesOverrides(const WSObject& screenTimeOverride,
                                                                          const WSObject& managedUser) {
    return scheduleWithSession("override", {{"ScreenTimeOverride", screenTimeOverride}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateDinnerTime(const WSObject& dinnerTime,
                                                                const WSObject& managedUser) {
    return scheduleWithSession("dinner_time/update", {{"DinnerTime", dinnerTime}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteScreenTimeForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("managed_user/screen_time/delete", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteScreenTimeOverrideForManagedUser(const WSObject& managedUser) {
    return scheduleWithSession("override/delete", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::cloneManagedUser(const WSObject& managedUser, const WSObject& clone) {
    return scheduleWithSession("clone", {{"ManagedUser", managedUser}, {"Clone", clone}});
}

}  // namespace kws
