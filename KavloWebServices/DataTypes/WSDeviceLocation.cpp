#include "KavloWebServices/DataTypes/WSDeviceLocation.h"

namespace kws {

const std::vector<std::string>& WSDeviceLocation::propertyNames() const {
    static const std::vector<std::string> names{"statusTimestamp",  "locatedTimestamp", "locationStatus",
                                                "latitude",         "longitude",        "altitude",
                                                "latitudeAccuracy", "longitudeAccuracy"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSDeviceLocation)

}  // namespace kws
