#pragma once

// The web-service facade the account and screen-time components call. Each operation builds
// its request dictionary, sends it to the REST bridge (WSManager) and maps the bridge's reply
// to plain records or a KavloErrors error:
//   "000" in "status" -> "code" (for three calls the reply's own "code"): success;
//   another code: 402 with the operation's text and the user data {"error_code": code};
//   no code: 403 with the operation's text.
// Sign-in and the MDM profile fetch have codes and texts of their own; the allowance reader
// reports every failure as one 403.
//
// Every operation completes exactly once, on the thread on which the bridge reports (the REST
// library's), or at once on the caller's thread where nothing is sent ("nodeviceuuid", a
// refused usage upload, a bridge that is not set up). Nothing hops back to the caller's queue.
//
// The records are this layer's own: the account component turns them into its profiles and
// network addresses.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "service/KavloService/WebServices/WebServiceSettings.h"

namespace kws {
class KavloWebServices;
}

namespace kavlo {

class Deployment;
class DispatchQueue;
class KavloDevice;
class WSManager;

// A child of the account as the sign-in answer describes it.
struct WSProfileInfo {
    std::optional<std::string> identifier;  // "uuid"
    std::optional<std::string> name;
    std::optional<Value> age;  // as received
    std::optional<std::string> gender;
    std::optional<std::string> thumbnailURL;   // "thumbnail"
    std::optional<std::string> sorvelId;       // "sorvel_id"
    std::optional<std::string> oldIdentifier;  // "kavlo_user_id"
};

// The sign-in result: the parent account and its children in reply order.
struct WSLoginInfo {
    std::optional<Value> userAccountId;               // "user_account_id": "user" -> "uuid" as received
    std::optional<std::string> userAccountThumbnail;  // only when the account has one
    std::optional<Value> userName;                    // "user_name": "user" -> "name" as received
    std::vector<WSProfileInfo> profiles;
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

struct WebServicesOptions {
    // Null: WSManager::sharedInstance().
    std::shared_ptr<WSManager> bridge;
    // A child with this name in the sign-in answer is left out (KAVLO_FIXED_MANAGED_USER_NAME).
    std::optional<std::string> fixedManagedUserName;
    // The XML client is made when both are given (the newer service sends it nothing).
    const Deployment* deployment = nullptr;
    ExecutorPtr xmlCallerQueue;
    ClockPtr clock;
};

class WebServices {
public:
    // Texts of the errors (402 and 403 alike, unless named otherwise).
    static constexpr const char* kWrongPasswordText = "Username or password incorrect. Please try again.";
    static constexpr const char* kNotMigratedText = "Account not migrated to Dravik.";
    static constexpr const char* kLoginErrorText = "Login Error";
    static constexpr const char* kSetupErrorText = "Setup Error";
    static constexpr const char* kRegisterDeviceErrorText = "Register Device Error";
    static constexpr const char* kMigrationDeviceErrorText = "Migration Device Error";
    static constexpr const char* kGetDeviceInfoErrorText = "Get Device Info Error";
    static constexpr const char* kGetFilterTokensErrorText = "Get Filter Tokens Error";
    static constexpr const char* kGetExemptedNetworksErrorText = "Get Exempted Networks Error";
    static constexpr const char* kAddManagedUserErrorText = "Add Managed User Error";
    static constexpr const char* kResetUserPasswordErrorText = "Reset User Password Error";
    static constexpr const char* kAllowancesErrorText = "Failed to fetch daily screentime allowances";
    static constexpr const char* kGraceTimeErrorText = "Request Grace Time Error";
    static constexpr const char* kUsageUploadErrorText = "Update Screen Time Usage Error";
    static constexpr const char* kDashboardSummaryErrorText = "Get Parent Dashboard Summary Error";
    static constexpr const char* kChildDashboardUrlErrorText = "Get Child Dashboard URL Error";
    // What device info answers, without a request, before the device is registered.
    static constexpr const char* kNoDeviceUuid = "nodeviceuuid";
    // The dashboard summary's day: from its start to 23:59:00.
    static constexpr std::int64_t kDashboardDaySpan = 86340;

    WebServices(WebServiceSettings settings, std::shared_ptr<KavloDevice> kavloDevice, WebServicesOptions options = {});
    ~WebServices();
    WebServices(const WebServices&) = delete;
    WebServices& operator=(const WebServices&) = delete;

    const WebServiceSettings& wsSettings() const { return wsSettings_; }
    const std::shared_ptr<KavloDevice>& kavloDevice() const { return kavloDevice_; }
    // Null when the XML client could not be made.
    const std::shared_ptr<kws::KavloWebServices>& kavloWS() const { return kavloWS_; }
    const std::shared_ptr<DispatchQueue>& taskQueue() const { return taskQueue_; }
    const std::shared_ptr<WSManager>& bridge() const { return bridge_; }

    // --- Account and device -----------------------------------------------------------------
    using LoginCompletion = std::function<void(OptError, std::optional<WSLoginInfo>)>;
    using TextCompletion = std::function<void(std::optional<std::string>, OptError)>;
    using ErrorTextCompletion = std::function<void(OptError, std::optional<std::string>)>;
    using ErrorCompletion = std::function<void(OptError)>;
    using FilterTokensCompletion = std::function<void(std::optional<std::vector<WSFilterToken>>, OptError)>;
    using ExemptedNetworksCompletion = std::function<void(std::optional<WSExemptedNetworks>, OptError)>;
    using DictionaryCompletion = std::function<void(std::optional<Dictionary>, OptError)>;
    using ValueCompletion = std::function<void(std::optional<Value>, OptError)>;
    using AllowancesCompletion =
        std::function<void(std::optional<Dictionary> allowances, std::optional<Dictionary> vacations, OptError)>;

    // The password is the digest the caller gives (a secret).
    void loginAPIWithEmail(std::optional<std::string> email, std::optional<std::string> md5Password,
                           LoginCompletion completion);
    // The enrolment profile's address.
    void getMDMProfileWithCompletionHandler(TextCompletion completion);
    // The device identifier the server gives.
    void registerDeviceForUser(ErrorTextCompletion completion);
    void migrateDeviceForUser(ErrorCompletion completion);
    // The device's status text, or kNoDeviceUuid before registration.
    void getDeviceInfoWithCompletionHandler(TextCompletion completion);
    void getFilterTokensWithCompletionHandler(FilterTokensCompletion completion);
    void getExemptedNetworksWithCompletionHandler(ExemptedNetworksCompletion completion);
    // The child's description and the parent account's identifier; the added child's record.
    void addManagedUserInfo(Dictionary userInfo, std::string parentUUID, DictionaryCompletion completion);
    // Success has neither result nor error.
    void resetUserPasswordForEmailID(std::optional<std::string> email, DictionaryCompletion completion);

    // --- Screen time -------------------------------------------------------------------------
    // Every child's day records and vacation record, by managed-user identifier.
    void listScreentimeAllowancesWithCompletionHandler(AllowancesCompletion completion);
    // {"grace_time": {"managed_user_uuid", "required_time", "notes"}}, sent unchanged.
    void requestGraceTimeWithDict(Dictionary request, DictionaryCompletion completion);
    // Without a session. The records and the e-mail are required.
    void updateScreenTimeUsages(Array usages, const WSManagedUser& managedUser, std::string email,
                                ValueCompletion completion);
    // The summary of the local day that holds `unixSeconds`.
    void getParentDashboardSummaryForDate(double unixSeconds, ValueCompletion completion);
    // Error first.
    void getChildDashboardUrlForUser(const WSManagedUser& managedUser, ErrorTextCompletion completion);

    // --- The reply rules, for the operations and their tests ---------------------------------
    // "status" -> "code" of a reply (the reply's own "code" when `ownCode`); none when absent
    // or not text.
    static std::optional<std::string> replyCode(const Dictionary& reply, bool ownCode = false);
    // The common mapping's error for a code other than "000" (402) or none (403).
    static Error replyError(const std::optional<std::string>& code, const char* text);
    // That error for a reply, or none when its code is "000".
    static OptError commonError(const Dictionary& reply, const char* text, bool ownCode = false);
    // The request's day: start of the local day and start + kDashboardDaySpan, epoch seconds.
    static Dictionary dashboardDateRange(double unixSeconds);
    // The allowance reader's mapping of a "000" reply.
    static void readAllowances(const Dictionary& reply, Dictionary& allowances, Dictionary& vacations);

private:
    WebServiceSettings wsSettings_;
    std::shared_ptr<kws::KavloWebServices> kavloWS_;
    std::shared_ptr<KavloDevice> kavloDevice_;
    std::shared_ptr<DispatchQueue> taskQueue_;
    std::shared_ptr<WSManager> bridge_;
    std::optional<std::string> fixedManagedUserName_;
};

}  // namespace kavlo
