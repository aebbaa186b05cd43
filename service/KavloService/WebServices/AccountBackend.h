#pragma once

// What the account and screen-time components ask of the maker's web services, with the records
// they get back. Two back ends implement it, one per edition: the newer one over the REST bridge
// (WebServices) and the older one over the XML client. An operation that one edition's servers do
// not offer completes at once with 204 "Command not available" (nothing of that edition calls it).
//
// Every operation completes exactly once, on whatever thread the back end reports on; nothing
// hops back to the caller's queue.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Value.h"

namespace kavlo {

// A child of the account as a sign-in answer describes it (both editions' fields).
struct WSProfileInfo {
    std::optional<std::string> identifier;  // "uuid"; the XML record's childUserAccountId
    std::optional<std::string> name;
    std::optional<Value> age;  // as received
    std::optional<std::string> gender;
    std::optional<std::string> thumbnailURL;   // "thumbnail"
    std::optional<std::string> sorvelId;       // "sorvel_id"
    std::optional<std::string> oldIdentifier;  // "kavlo_user_id"
    // The older edition only: the child's filter-level identifier (filterLevelId).
    std::optional<std::string> filterLevelId;
};

// The sign-in result: the parent account and its children in reply order.
struct WSLoginInfo {
    std::optional<Value> userAccountId;               // "user_account_id": "user" -> "uuid" as received
    std::optional<std::string> userAccountThumbnail;  // only when the account has one
    std::optional<Value> userName;                    // "user_name": "user" -> "name" as received
    std::vector<WSProfileInfo> profiles;
    // The older edition only: the account's migration status.
    std::optional<std::string> migrationStatus;
};

// A child's filter token. managedUserId keeps the text "<null>" when the server sent null.
struct WSFilterToken {
    std::string filterToken;
    std::string managedUserId;
};

// A network a child's filtering is exempted on (never intranet-only).
struct WSExemptedNetwork {
    std::string address;
    std::string mask;
};
// By the child's managed-user identifier.
using WSExemptedNetworks = std::map<std::string, std::vector<WSExemptedNetwork>>;

// The child a usage upload or dashboard address is for.
struct WSManagedUser {
    std::optional<std::string> childUserAccountId;
};

class AccountBackend {
public:
    // Texts shared by both editions' errors.
    static constexpr const char* kLoginErrorText = "Login Error";
    static constexpr const char* kSetupErrorText = "Setup Error";
    static constexpr const char* kRegisterDeviceErrorText = "Register Device Error";
    static constexpr const char* kGetDeviceInfoErrorText = "Get Device Info Error";
    static constexpr const char* kGetFilterTokensErrorText = "Get Filter Tokens Error";
    static constexpr const char* kGetExemptedNetworksErrorText = "Get Exempted Networks Error";
    static constexpr const char* kGraceTimeErrorText = "Request Grace Time Error";
    static constexpr const char* kUsageUploadErrorText = "Update Screen Time Usage Error";
    // What device info answers, without a request, before the device is registered.
    static constexpr const char* kNoDeviceUuid = "nodeviceuuid";

    using LoginCompletion = std::function<void(OptError, std::optional<WSLoginInfo>)>;
    using TextCompletion = std::function<void(std::optional<std::string>, OptError)>;
    using ErrorTextCompletion = std::function<void(OptError, std::optional<std::string>)>;
    using ErrorCompletion = std::function<void(OptError)>;
    using FilterTokensCompletion = std::function<void(std::optional<std::vector<WSFilterToken>>, OptError)>;
    using ExemptedNetworksCompletion = std::function<void(std::optional<WSExemptedNetworks>, OptError)>;
    using DictionaryCompletion = std::function<void(std::optional<Dictionary>, OptError)>;
    using ValueCompletion = std::function<void(std::optional<Value>, OptError)>;
    using ArrayCompletion = std::function<void(std::optional<Array>, OptError)>;
    using TextMapCompletion = std::function<void(std::optional<std::map<std::string, std::string>>, OptError)>;
    using AllowancesCompletion =
        std::function<void(std::optional<Dictionary> allowances, std::optional<Dictionary> vacations, OptError)>;

    virtual ~AccountBackend() = default;

    // --- Both editions ----------------------------------------------------------------------
    // The password is the digest the caller gives (a secret).
    virtual void loginAPIWithEmail(std::optional<std::string> email, std::optional<std::string> md5Password,
                                   LoginCompletion completion) = 0;
    // The enrolment profile's address.
    virtual void getMDMProfileWithCompletionHandler(TextCompletion completion) = 0;
    // The device identifier the server gives.
    virtual void registerDeviceForUser(ErrorTextCompletion completion) = 0;
    // The device's status text, or kNoDeviceUuid before registration.
    virtual void getDeviceInfoWithCompletionHandler(TextCompletion completion) = 0;
    virtual void getFilterTokensWithCompletionHandler(FilterTokensCompletion completion) = 0;
    virtual void getExemptedNetworksWithCompletionHandler(ExemptedNetworksCompletion completion) = 0;

    // --- The newer edition ------------------------------------------------------------------
    virtual void migrateDeviceForUser(ErrorCompletion completion);
    // The child's description and the parent account's identifier; the added child's record.
    virtual void addManagedUserInfo(Dictionary userInfo, std::string parentUUID, DictionaryCompletion completion);
    // Success has neither result nor error.
    virtual void resetUserPasswordForEmailID(std::optional<std::string> email, DictionaryCompletion completion);
    // Every child's day records and vacation record, by managed-user identifier.
    virtual void listScreentimeAllowancesWithCompletionHandler(AllowancesCompletion completion);
    // {"grace_time": {"managed_user_uuid", "required_time", "notes"}}, sent unchanged.
    virtual void requestGraceTimeWithDict(Dictionary request, DictionaryCompletion completion);
    // Without a session. The records and the e-mail are required.
    virtual void updateScreenTimeUsages(Array usages, const WSManagedUser& managedUser, std::string email,
                                        ValueCompletion completion);
    // The summary of the local day that holds `unixSeconds`.
    virtual void getParentDashboardSummaryForDate(double unixSeconds, ValueCompletion completion);
    // Error first.
    virtual void getChildDashboardUrlForUser(const WSManagedUser& managedUser, ErrorTextCompletion completion);

    // --- The older edition ------------------------------------------------------------------
    // Filter-level identifier -> name.
    virtual void getGlobalFilterLevelsWithCompletionHandler(TextMapCompletion completion);
    // One summary dictionary per child ("ManagedUserId", "CategoriesPresent", ...); `managedUsers`
    // none asks for every child.
    virtual void getFilterSummaryForManagedUsers(std::optional<std::vector<WSManagedUser>> managedUsers,
                                                 ArrayCompletion completion);

    // 204 "Command not available": what an operation of the other edition answers.
    static Error notOffered();
};

}  // namespace kavlo
