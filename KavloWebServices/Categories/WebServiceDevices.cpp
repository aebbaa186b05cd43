#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/DataTypes/WSCaptcha.h"
#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::getDeviceInfo(const WSObject& device) {
    return scheduleWithSession("device", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::getDeviceInfoForS1(const WSObject& device) {
    return scheduleWithSession("device/s1", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllDevices() { return scheduleWithSession("device/list", {}); }

std::shared_ptr<WSOperation> KavloWebServices::registerDevice(const WSObject& device, const WSObject& managedUser) {
    return scheduleWithSession("register", {{"Device", device}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceFilterMode(const WSObject& device) {
    return scheduleWithSession("device/mode/update", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteDeviceInfo(const WSObject& device) {
    return scheduleWithSession("device/delete", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteDevicesInfo(const WSObject& devices) {
    return scheduleWithSession("devices/delete", {{"Devices", listIfGiven(devices, "Device")}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceInfo(const WSObject& device) {
    return scheduleWithSession("device/update", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::deviceCheckIn(const WSObject& device) {
    auto captcha = std::make_shared<WSCaptcha>();
    captcha->setResponseToken(" ");
    return scheduleWithSession("device/checkin", {{"Device", device}, {"Captcha", WSObject(captcha)}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateActiveUser(const WSObject& managedUsers, const WSObject& device) {
    return scheduleWithSession("update_active_user",
                               {{"Device", device}, {"ManagedUsers", listIfGiven(managedUsers, "ManagedUser")}});
}

std::shared_ptr<WSOperation> KavloWebServices::getFilterTokenForDevice(const WSObject& device,
                                                                       const WSObject& managedUser) {
    return scheduleWithSession("filter_token", {{"Device", device}, {"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllDevices(const WSObject& devices, const WSObject& managedUsers) {
    return scheduleWithSession("managed_user/devices/list", {{"ManagedUsers", listIfGiven(managedUsers, "ManagedUser")},
                                                             {"Devices", listIfGiven(devices, "Device")}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceSuperviseStatus(const WSObject& device) {
    return scheduleWithSession("device/supervise/update", {{"Device", device}});
}

}  // namespace kws
