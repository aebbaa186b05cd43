#include "KavloWebServices/DataTypes/WSPhrase.h"

namespace kws {

const std::vector<std::string>& WSPhrase::propertyNames() const {
    static const std::vector<std::string> names{"uuid", "phrase", "threshold", "allow", "timeLimited"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSPhrase)

}  // namespace kws
