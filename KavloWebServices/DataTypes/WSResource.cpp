#include "KavloWebServices/DataTypes/WSResource.h"

namespace kws {

const std::vector<std::string>& WSResource::propertyNames() const {
    static const std::vector<std::string> names{"filename", "uploadURL", "downloadURL", "srcPath", "expiryTimestamp"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSResource)

}  // namespace kws
