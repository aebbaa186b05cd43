#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/DataTypes/WSCaptcha.h"
#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::getDeviceInfo(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getDeviceInfoForS1(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device/s1", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllDevices() {
    WSObjectDictionary input = sessionBlocks();
    return scheduledOperationForApi("device/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::registerDevice(const WSObject& device, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("register", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceFilterMode(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device/mode/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteDeviceInfo(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteDevicesInfo(const WSObject& devices) {
    WSObjectDictionary input = sessionBlocks();
    putListIfGiven(input, "Devices", devices, "Device");
    return scheduledOperationForApi("devices/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceInfo(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deviceCheckIn(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    auto captcha = std::make_shared<WSCaptcha>();
    captcha->setResponseToken(" ");
    input["Captcha"] = WSObject(captcha);
    return scheduledOperationForApi("device/checkin", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateActiveUser(const WSObject& managedUsers, const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    putListIfGiven(input, "ManagedUsers", managedUsers, "ManagedUser");
    return scheduledOperationForApi("update_active_user", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::getFilterTokenForDevice(const WSObject& device, const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("filter_token", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllDevices(const WSObject& devices, const WSObject& managedUsers) {
    WSObjectDictionary input = sessionBlocks();
    putListIfGiven(input, "ManagedUsers", managedUsers, "ManagedUser");
    putListIfGiven(input, "Devices", devices, "Device");
    return scheduledOperationForApi("managed_user/devices/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceSuperviseStatus(const WSObject& device) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Device", device);
    return scheduledOperationForApi("device/supervise/update", std::move(input));
}

}  // namespace kws
