#include "KavloWebServices/DataTypes/WSDevice.h"

namespace kws {

const std::vector<std::string>& WSDevice::propertyNames() const {
    static const std::vector<std::string> names{"devId",
                                                "deviceId",
                                                "deviceIdentifier",
                                                "profileHash",
                                                "deviceName",
                                                "osVersion",
                                                "platform",
                                                "productName",
                                                "adminUserId",
                                                "deviceStatus",
                                                "location",
                                                "timezone",
                                                "unreachedReason",
                                                "statusTimestamp",
                                                "isSupervised",
                                                "token",
                                                "blockStatus",
                                                "pushToken",
                                                "deviceModel",
                                                "blockTimestamp",
                                                "mdmProfileURL",
                                                "mdmStatus",
                                                "filterMode",
                                                "ActiveUsers",
                                                "Applications",
                                                "locationChangeEnabled",
                                                "buildVersion",
                                                "commonName",
                                                "latestUuid",
                                                "latestProfileHash",
                                                "DeviceLocation"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSDevice)

}  // namespace kws
