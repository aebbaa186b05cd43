#include "KavloWebServices/DataTypes/WSClientDevice.h"

namespace kws {

const std::vector<std::string>& WSClientDevice::propertyNames() const {
    static const std::vector<std::string> names{"clientDeviceId",      "snsToken", "snsEndPoint", "lastPushTimestamp",
                                                "profileHash",         "platform", "productName", "modelName",
                                                "clientAppIdentifier", "apnsToken"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSClientDevice)

}  // namespace kws
