#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::setScreentimeUsageMDMEndForUser(
    const WSObject& managedUser,
    const WSObject& device,
    const WSObject& session,
    const WSObject& screentimeUsage) {
    WSObjectDictionary input;
    put(input, "ManagedUser", managedUser);
    put(input, "Device", device);
    put(input, "Session", session);
    put(input, "ScreentimeUsage", screentimeUsage);
    return scheduledOperationForApi("usage/mdm_end", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::screentimeUsageMDMPingForUser(
    const WSObject& managedUser,
    const WSObject& device,
    const WSObject& session,
    const WSObject& screentimeUsage) {
    WSObjectDictionary input;
    put(input, "ManagedUser", managedUser);
    put(input, "Device", device);
    put(input, "Session", session);
    put(input, "ScreentimeUsage", screentimeUsage);
    return scheduledOperationForApi("usage/mdm_ping", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::screentimeUsageUpdateForUser(
    const WSObject& managedUser,
    const WSObject& device,
    const WSObject& session,
    const WSObject& screentimeUsages) {
    WSObjectDictionary input;
    put(input, "ManagedUser", managedUser);
    put(input, "Device", device);
    put(input, "Session", session);
    input["ScreentimeUsages"] = wrapList(screentimeUsages, "ScreentimeUsage");
    return scheduledOperationForApi("screen_time/usage/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listScreentimeAllowancesForAllUsers() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("allowances/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listScreentimeAllowancesForUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("screen_time/allowances/list", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateScreentimeAllowances(const WSObject& screentimeAllowances, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    input["ScreentimeAllowances"] = wrapList(screentimeAllowances, "ScreentimeAllowance");
    return scheduledOperationForApi("screen_time/allowances/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deductReward(const WSObject& reward, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "Reward", reward);
    return scheduledOperationForApi("reward/deduct", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::addReward(const WSObject& reward, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    put(input, "Reward", reward);
    return scheduledOperationForApi("reward/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getScreentimeUsageSummaryforUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    if (!isAllUsers(managedUser)) put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("usage/summary", std::move(input));
}

}  // namespace kws
