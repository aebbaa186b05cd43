#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::getMDMProfileHashForDevice(const WSObject& device) {
    return scheduleWithSession("mdm_profile", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::blockDevice(const WSObject& device) {
    return scheduleWithSession("device/block", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::unblockDevice(const WSObject& device) {
    return scheduleWithSession("device/unblock", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::blockManagedUsers(const WSObject& managedUsers) {
    return scheduleWithSession("managed_user/block", {{"ManagedUsers", listOf(managedUsers, "ManagedUser")}});
}

std::shared_ptr<WSOperation> KavloWebServices::unblockManagedUsers(const WSObject& managedUsers) {
    return scheduleWithSession("managed_user/unblock", {{"ManagedUsers", listOf(managedUsers, "ManagedUser")}});
}

std::shared_ptr<WSOperation> KavloWebServices::locateDevice(const WSObject& device) {
    return scheduleWithSession("locate", {{"Device", device}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateDeviceLocation(const WSObject& deviceLocation,
                                                                    const WSObject& device, const WSObject& session) {
    return scheduleWith("location/update",
                        {{"DeviceLocation", deviceLocation}, {"Device", device}, {"Session", session}});
}

}  // namespace kws
