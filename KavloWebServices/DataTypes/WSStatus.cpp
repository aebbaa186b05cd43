#include "KavloWebServices/DataTypes/WSStatus.h"

namespace kws {

const std::vector<std::string>& WSStatus::propertyNames() const {
    static const std::vector<std::string> names{"code", "message", "message_es", "errors"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSStatus)

}  // namespace kws
