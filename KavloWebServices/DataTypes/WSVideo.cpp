#include "KavloWebServices/DataTypes/WSVideo.h"

namespace kws {

const std::vector<std::string>& WSVideo::propertyNames() const {
    static const std::vector<std::string> names{"uuid",  "videoId", "videoName", "appIdentifier",
                                                "image", "url",     "allow",     "timeLimited"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSVideo)

}  // namespace kws
