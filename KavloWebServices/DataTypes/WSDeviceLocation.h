#pragma once

// A location fix of a device.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSDeviceLocation : public WSDataType {
public:
    static constexpr const char* kClassName = "WSDeviceLocation";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject statusTimestamp() const { return get("statusTimestamp"); }
    void setStatusTimestamp(WSObject value) { set("statusTimestamp", std::move(value)); }
    WSObject locatedTimestamp() const { return get("locatedTimestamp"); }
    void setLocatedTimestamp(WSObject value) { set("locatedTimestamp", std::move(value)); }
    WSObject locationStatus() const { return get("locationStatus"); }
    void setLocationStatus(WSObject value) { set("locationStatus", std::move(value)); }
    WSObject latitude() const { return get("latitude"); }
    void setLatitude(WSObject value) { set("latitude", std::move(value)); }
    WSObject longitude() const { return get("longitude"); }
    void setLongitude(WSObject value) { set("longitude", std::move(value)); }
    WSObject altitude() const { return get("altitude"); }
    void setAltitude(WSObject value) { set("altitude", std::move(value)); }
    WSObject latitudeAccuracy() const { return get("latitudeAccuracy"); }
    void setLatitudeAccuracy(WSObject value) { set("latitudeAccuracy", std::move(value)); }
    WSObject longitudeAccuracy() const { return get("longitudeAccuracy"); }
    void setLongitudeAccuracy(WSObject value) { set("longitudeAccuracy", std::move(value)); }
};

}  // namespace kws
