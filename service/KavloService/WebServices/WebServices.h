#pragma once

// The newer edition's web-service facade (the account back end over REST). Each operation builds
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
#include "service/KavloService/WebServices/AccountBackend.h"
#include "service/KavloService/WebServices/WebServiceSettings.h"

namespace kws {
class KavloWebServices;
}

namespace kavlo {

class Deployment;
class DispatchQueue;
class KavloDevice;
class WSManager;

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

class WebServices : public AccountBackend {
public:
    // Texts of the errors (402 and 403 alike, unless named otherwise).
    static constexpr const char* kWrongPasswordText = "Username or password incorrect. Please try again.";
    static constexpr const char* kNotMigratedText = "Account not migrated to Dravik.";
    static constexpr const char* kMigrationDeviceErrorText = "Migration Device Error";
    static constexpr const char* kAddManagedUserErrorText = "Add Managed User Error";
    static constexpr const char* kResetUserPasswordErrorText = "Reset User Password Error";
    static constexpr const char* kAllowancesErrorText = "Failed to fetch daily screentime allowances";
    static constexpr const char* kDashboardSummaryErrorText = "Get Parent Dashboard Summary Error";
    static constexpr const char* kChildDashboardUrlErrorText = "Get Child Dashboard URL Error";
    // The dashboard summary's day: from its start to 23:59:00.
    static constexpr std::int64_t kDashboardDaySpan = 86340;

    WebServices(WebServiceSettings settings, std::shared_ptr<KavloDevice> kavloDevice, WebServicesOptions options = {});
    ~WebServices() override;
    WebServices(const WebServices&) = delete;
    WebServices& operator=(const WebServices&) = delete;

    const WebServiceSettings& wsSettings() const { return wsSettings_; }
    const std::shared_ptr<KavloDevice>& kavloDevice() const { return kavloDevice_; }
    // Null when the XML client could not be made.
    const std::shared_ptr<kws::KavloWebServices>& kavloWS() const { return kavloWS_; }
    const std::shared_ptr<DispatchQueue>& taskQueue() const { return taskQueue_; }
    const std::shared_ptr<WSManager>& bridge() const { return bridge_; }

    // --- Account and device -----------------------------------------------------------------
    // The password is the digest the caller gives (a secret).
    void loginAPIWithEmail(std::optional<std::string> email, std::optional<std::string> md5Password,
                           LoginCompletion completion) override;
    // The enrolment profile's address.
    void getMDMProfileWithCompletionHandler(TextCompletion completion) override;
    // The device identifier the server gives.
    void registerDeviceForUser(ErrorTextCompletion completion) override;
    void migrateDeviceForUser(ErrorCompletion completion) override;
    // The device's status text, or kNoDeviceUuid before registration.
    void getDeviceInfoWithCompletionHandler(TextCompletion completion) override;
    void getFilterTokensWithCompletionHandler(FilterTokensCompletion completion) override;
    void getExemptedNetworksWithCompletionHandler(ExemptedNetworksCompletion completion) override;
    // The child's description and the parent account's identifier; the added child's record.
    void addManagedUserInfo(Dictionary userInfo, std::string parentUUID, DictionaryCompletion completion) override;
    // Success has neither result nor error.
    void resetUserPasswordForEmailID(std::optional<std::string> email, DictionaryCompletion completion) override;

    // --- Screen time -------------------------------------------------------------------------
    // Every child's day records and vacation record, by managed-user identifier.
    void listScreentimeAllowancesWithCompletionHandler(AllowancesCompletion completion) override;
    // {"grace_time": {"managed_user_uuid", "required_time", "notes"}}, sent unchanged.
    void requestGraceTimeWithDict(Dictionary request, DictionaryCompletion completion) override;
    // Without a session. The records and the e-mail are required.
    void updateScreenTimeUsages(Array usages, const WSManagedUser& managedUser, std::string email,
                                ValueCompletion completion) override;
    // The summary of the local day that holds `unixSeconds`.
    void getParentDashboardSummaryForDate(double unixSeconds, ValueCompletion completion) override;
    // Error first.
    void getChildDashboardUrlForUser(const WSManagedUser& managedUser, ErrorTextCompletion completion) override;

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
