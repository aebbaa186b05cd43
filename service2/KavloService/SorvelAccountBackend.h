#pragma once

// The older edition's account back end: every account and device call goes to the XML client,
// and its reply comes back as the client's named notification carrying the finished operation,
// on the client's worker thread. Each call's completion is bound to its operation before the
// operation can be announced, and is called exactly once:
//   - the client refuses the call at once (no operation, or one carrying an error): 400;
//   - the reply's status lists errors: 401 "Error in WebService";
//   - "000": the result;
//   - login answered "102": 104 "Login Error - 102";
//   - another code: 402 with the call's text (and {"error_code": code} for most calls);
//   - no code (also a transport failure or an unreadable answer): 403 with the call's text.
// Completions run on the worker thread (or the main queue for a refusal), never the caller's.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "KavloWebServices/KavloWebServices.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Executor.h"
#include "service/KavloService/WebServices/AccountBackend.h"
#include "service/KavloService/WebServices/WebServiceSettings.h"

namespace kavlo {

class KavloDevice;

class SorvelAccountBackend : public AccountBackend, public std::enable_shared_from_this<SorvelAccountBackend> {
public:
    static constexpr const char* kApiCallErrorText = "Error in making API Call";
    static constexpr const char* kWebServiceErrorText = "Error in WebService";
    static constexpr const char* kGetFilterLevelsErrorText = "Get Filter Levels Error";
    static constexpr const char* kGetFilterSummariesErrorText = "Get Managed User Filter Summaries Error";
    // The version texts the older client presents at login.
    static constexpr const char* kClientVersion = "1.0";
    static constexpr const char* kApiVersion = "1.0";
    static constexpr const char* kAppVersion = "2.1";

    // `client` may be null (every call then answers 400); `callQueue` is where calls are handed
    // to the client (the main queue in the service); `center` is the one the client posts to
    // (null: the default one).
    static std::shared_ptr<SorvelAccountBackend> create(WebServiceSettings settings,
                                                        std::shared_ptr<KavloDevice> device,
                                                        std::shared_ptr<kws::KavloWebServices> client,
                                                        ExecutorPtr callQueue,
                                                        std::shared_ptr<kws::WSNotificationCenter> center = nullptr);
    ~SorvelAccountBackend() override;

    const WebServiceSettings& wsSettings() const { return settings_; }
    const std::shared_ptr<kws::KavloWebServices>& kavloWS() const { return client_; }

    void loginAPIWithEmail(std::optional<std::string> email, std::optional<std::string> md5Password,
                           LoginCompletion completion) override;
    void getMDMProfileWithCompletionHandler(TextCompletion completion) override;
    void registerDeviceForUser(ErrorTextCompletion completion) override;
    void getDeviceInfoWithCompletionHandler(TextCompletion completion) override;
    void getFilterTokensWithCompletionHandler(FilterTokensCompletion completion) override;
    void getExemptedNetworksWithCompletionHandler(ExemptedNetworksCompletion completion) override;
    void getGlobalFilterLevelsWithCompletionHandler(TextMapCompletion completion) override;
    void getFilterSummaryForManagedUsers(std::optional<std::vector<WSManagedUser>> managedUsers,
                                         ArrayCompletion completion) override;

    // How one call's reply is judged and read.
    struct CallRules {
        const char* notification;
        const char* errorText;
        // 402 carries {"error_code": code}; else the code goes into the text (" - CODE").
        bool codeInUserData = true;
        // "102" is a refused login (104).
        bool isLogin = false;
    };
    // The error of a finished operation's results, or none for "000".
    static OptError replyError(const kws::WSObjectDictionary& results, const CallRules& rules);

    // Readers of a "000" reply, for the calls and their tests.
    static WSLoginInfo loginInfoFromResults(const kws::WSObjectDictionary& results);
    static std::map<std::string, std::string> filterLevelsFromResults(const kws::WSObjectDictionary& results);
    static WSExemptedNetworks exemptedNetworksFromResults(const kws::WSObjectDictionary& results);
    static Array filterSummariesFromResults(const kws::WSObjectDictionary& results);

private:
    using Reply = std::function<void(OptError, const kws::WSObjectDictionary&)>;
    SorvelAccountBackend(WebServiceSettings settings, std::shared_ptr<KavloDevice> device,
                         std::shared_ptr<kws::KavloWebServices> client, ExecutorPtr callQueue);
    void observe(std::shared_ptr<kws::WSNotificationCenter> center);
    // Hands the call to the client on the call queue; `reply` runs once.
    void call(const CallRules& rules, std::function<kws::WSOperationPtr(kws::KavloWebServices&)> start, Reply reply);
    void didFinish(const std::string& notification, const kws::WSOperationPtr& operation);

    const WebServiceSettings settings_;
    const std::shared_ptr<KavloDevice> device_;
    const std::shared_ptr<kws::KavloWebServices> client_;
    const ExecutorPtr callQueue_;
    std::shared_ptr<kws::WSNotificationCenter> center_;
    std::vector<kws::WSNotificationCenter::ObserverId> observers_;

    struct Pending {
        CallRules rules;
        Reply reply;
        kws::WSOperationPtr operation;  // held, so its address names it alone while it waits
    };
    struct Early {
        std::weak_ptr<kws::WSOperation> operation;
        kws::WSObjectDictionary results;
    };
    Mutex mutex_;
    // By the operation object (its id is the API's name and a small random number, which two
    // calls of one kind may share): calls awaiting their announcement, and announcements that
    // came before their call was bound.
    std::map<const kws::WSOperation*, Pending> pending_ GUARDED_BY(mutex_);
    std::map<const kws::WSOperation*, Early> early_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
