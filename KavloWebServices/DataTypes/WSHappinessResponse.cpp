#include "KavloWebServices/DataTypes/WSHappinessResponse.h"

namespace kws {

const std::vector<std::string>& WSHappinessResponse::propertyNames() const {
    static const std::vector<std::string> names{"uuid", "question", "questionUUID", "rating", "ratingTimestamp"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSHappinessResponse)

}  // namespace kws
