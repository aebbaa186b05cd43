#include "KavloWebServices/DataTypes/WSCaptcha.h"

namespace kws {

const std::vector<std::string>& WSCaptcha::propertyNames() const {
    static const std::vector<std::string> names{"responseToken"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSCaptcha)

}  // namespace kws
