#include "KavloWebServices/DataTypes/WSAmbienceAudio.h"

namespace kws {

const std::vector<std::string>& WSAmbienceAudio::propertyNames() const {
    static const std::vector<std::string> names{"name", "volume", "url", "fileType"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSAmbienceAudio)

}  // namespace kws
