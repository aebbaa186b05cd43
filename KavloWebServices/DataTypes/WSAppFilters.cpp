#include "KavloWebServices/DataTypes/WSAppFilters.h"

namespace kws {

const std::vector<std::string>& WSAppFilters::propertyNames() const {
    static const std::vector<std::string> names{"category", "price", "rating"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSAppFilters)

}  // namespace kws
