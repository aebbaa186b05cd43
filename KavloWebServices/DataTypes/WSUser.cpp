#include "KavloWebServices/DataTypes/WSUser.h"

namespace kws {

const std::vector<std::string>& WSUser::propertyNames() const {
    static const std::vector<std::string> names{
        "userAccountId",   "userName",    "qrCode", "inviteCode", "userStatus",      "migrationStatus",
        "contactNumber",   "thumbnail",   "Role",   "email",      "currentPassword", "password",
        "confirmPassword", "acceptTerms", "mode",   "selfUUID",   "ManagedUsers",    "timezone"};
    return names;
}

KWS_REGISTER_RECORD_CLASS(WSUser)

}  // namespace kws
