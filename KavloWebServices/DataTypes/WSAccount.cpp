#include "KavloWebServices/DataTypes/WSAccount.h"

namespace kws {

const std::vector<std::string>& WSAccount::propertyNames() const {
    static const std::vector<std::string> names{"accountId",   "accountStatus", "accountType",
                                                "accountName", "thumbnail",     "oemAccountId"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSAccount)

}  // namespace kws
