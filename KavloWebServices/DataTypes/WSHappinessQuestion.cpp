#include "KavloWebServices/DataTypes/WSHappinessQuestion.h"

namespace kws {

const std::vector<std::string>& WSHappinessQuestion::propertyNames() const {
    static const std::vector<std::string> names{"uuid", "question"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSHappinessQuestion)

}  // namespace kws
