#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::setScreentimeUsageMDMEndForUser(const WSObject& managedUser,
                                                                               const WSObject& device,
                                                                               const WSObject& session,
                                                                               const WSObject& screentimeUsage) {
    return scheduleWith(
        "usage/mdm_end",
        {{"ManagedUser", managedUser}, {"Device", device}, {"Session", session}, {"ScreentimeUsage", screentimeUsage}});
}

std::shared_ptr<WSOperation> KavloWebServices::screentimeUsageMDMPingForUser(const WSObject& managedUser,
                                                                             const WSObject& device,
                                                                             const WSObject& session,
                                                                             const WSObject& screentimeUsage) {
    return scheduleWith(
        "usage/mdm_ping",
        {{"ManagedUser", managedUser}, {"Device", device}, {"Session", session}, {"ScreentimeUsage", screentimeUsage}});
}

std::shared_ptr<WSOperation> KavloWebServices::screentimeUsageUpdateForUser(const WSObject& managedUser,
                                                                            const WSObject& device,
                                                                            const WSObject& session,
                                                                            const WSObject& screentimeUsages) {
    return scheduleWith("screen_time/usage/update",
                        {{"ManagedUser", managedUser},
                         {"Device", device},
                         {"Session", session},
                         {"ScreentimeUsages", listOf(screentimeUsages, "ScreentimeUsage")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listScreentimeAllowancesForAllUsers() {
    return scheduleWithSession("allowances/list", {});
}

std::shared_ptr<WSOperation> KavloWebServices::listScreentimeAllowancesForUser(const WSObject& managedUser) {
    return scheduleWithSession("screen_time/allowances/list", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateScreentimeAllowances(const WSObject& screentimeAllowances,
                                                                          const WSObject& managedUser) {
    return scheduleWithSession(
        "screen_time/allowances/update",
        {{"ManagedUser", managedUser}, {"ScreentimeAllowances", listOf(screentimeAllowances, "ScreentimeAllowance")}});
}

std::shared_ptr<WSOperation> KavloWebServices::deductReward(const WSObject& reward, const WSObject& managedUser) {
    return scheduleWithSession("reward/deduct", {{"ManagedUser", managedUser}, {"Reward", reward}});
}

std::shared_ptr<WSOperation> KavloWebServices::addReward(const WSObject& reward, const WSObject& managedUser) {
    return scheduleWithSession("reward/add", {{"ManagedUser", managedUser}, {"Reward", reward}});
}

std::shared_ptr<WSOperation> KavloWebServices::getScreentimeUsageSummaryforUser(const WSObject& managedUser) {
    return scheduleWithSession("usage/summary", {{"ManagedUser", unlessAllUsers(managedUser)}});
}

}  // namespace kws
