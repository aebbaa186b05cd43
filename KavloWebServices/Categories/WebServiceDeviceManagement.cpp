#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::getMDMProfileHashForDevice(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("mdm_profile", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::blockDevice(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device/block", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::unblockDevice(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device/unblock", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::blockManagedUsers(const WSObject& managedUsers) {
    WSObjectDictionary input = sessionBlocks();
    input["ManagedUsers"] = wrapList(managedUsers, "ManagedUser");
    return scheduledOperationForApi("managed_user/block", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::unblockManagedUsers(const WSObject& managedUsers) {
    WSObjectDictionary input = sessionBlocks();
    input["ManagedUsers"] = wrapList(managedUsers, "ManagedUser");
    return scheduledOperationForApi("managed_user/unblock", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::locateDevice(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("locate", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceLocation(
    const WSObject& deviceLocation,
    const WSObject& device,
    const WSObject& session) {
    WSObjectDictionary input;
    put(input, "DeviceLocation", deviceLocation);
    put(input, "Device", device);
    put(input, "Session", session);
    return scheduledOperationForApi("location/update", std::move(input));
}

}  // namespace kws
