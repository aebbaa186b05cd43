#include "KavloWebServices/DataTypes/WSSocialMedia.h"

namespace kws {

const std::vector<std::string>& WSSocialMedia::propertyNames() const {
    static const std::vector<std::string> names{"uuid",  "socialMediaId", "socialMediaName", "appIdentifier",
                                                "image", "url",           "allow",           "timeLimited"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSSocialMedia)

}  // namespace kws
