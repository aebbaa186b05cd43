#pragma once

// The bridge between the service and the REST client library: one per process. It sets the
// library up once, starts every REST call from the queue it was given (the main queue in the
// service) and reduces each REST result to one reply dictionary for the facade:
//   - the answer's "qorResponse" object on an HTTP 200 answer (for three calls its "status"
//     object instead),
//   - {"status": {"code": HTTP status as text, or "-1" without a response, "error": the
//     result's error description, or "Contact Support"}} otherwise,
//   - {} when a 200 answer cannot be read (the facade then finds no code).
// Every call completes exactly once: on the REST library's thread that delivers the result, or
// at once on the caller's thread when the bridge is not set up.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZoltManager/ZoltManager.h"
#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Executor.h"
#include "platform/log/Log.h"

namespace kavlo {

class Deployment;

// The bridge's module-level settings, read once from the deployment.
struct WSManagerSettings {
    // "https://" + KAVLO_REST_API_HOST + "/api/v2/".
    std::string baseURL;
    // KAVLO_REST_CLIENT_ID: sent in the "Client" block of authenticated requests.
    std::string clientID;
    std::string clientVersion = "2.0";
    // Secrets, never logged: KAVLO_CLIENT_KEY and KAVLO_SESSIONLESS_KEY.
    std::optional<std::string> clientKey;
    std::optional<std::string> sessionlessKey;
    // The library's own messages: errors only.
    unsigned logLevel = log::kError;

    static constexpr const char* kApiPath = "/api/v2/";
    static constexpr const char* kApiVersion = "1.0";
    static constexpr const char* kAppVersion = "1.0.0_r10";

    static WSManagerSettings fromDeployment(const Deployment& deployment);
};

// One reply dictionary per bridge call.
using WSBridgeCompletion = std::function<void(Dictionary)>;

class WSManager : public std::enable_shared_from_this<WSManager> {
public:
    // The process's bridge over ZoltManager::sharedInstance(); set up by setUp().
    static std::shared_ptr<WSManager> sharedInstance();
    // A bridge over a manager of the caller's (tests).
    static std::shared_ptr<WSManager> create(std::shared_ptr<zolt::ZoltManager> webservices);

    // Once per bridge: sets the REST library up from `settings` with a fresh session hash and
    // `environment` (its built-in keys and facilities), and names the queue every REST call
    // starts from. A later call changes nothing and returns false. Logs the set-up, never a
    // secret.
    bool setUp(const WSManagerSettings& settings, zolt::ZoltEnvironment environment, ExecutorPtr queue);
    bool isSetUp() const;

    std::shared_ptr<zolt::ZoltManager> webservices() const { return webservices_; }
    // The session hash sent with this run's requests (empty before set-up).
    std::string sessionHash() const;

    // A new session hash: a random UUID in lower case. Every start presents a new one.
    std::string getProfileHash() const { return createProfileHash(); }
    static std::string createProfileHash();

    // Hooks without behaviour.
    void handleError(zolt::ZoltResults::CustomError) {}
    void handleTask(const zolt::ZoltResponse::ResponseStatus&) {}

    // Bridge calls (their REST operation in brackets where the name differs).
    void login(Dictionary data, WSBridgeCompletion completion);
    void getMDMProfileForDevice(Dictionary data, WSBridgeCompletion completion);
    void callMigrationForDevice(Dictionary data, WSBridgeCompletion completion);  // migrateDevice; "status"
    void registerDevice(Dictionary data, WSBridgeCompletion completion);
    void getDeviceInfo(Dictionary data, WSBridgeCompletion completion);
    void getFilterTokenForDevice(Dictionary data, WSBridgeCompletion completion);
    void getParentScreentimeSummary(Dictionary data, WSBridgeCompletion completion);
    void getParentDashboardSummary(Dictionary data, WSBridgeCompletion completion);
    void updateScreentimeUsage(Dictionary data, WSBridgeCompletion completion);
    void listAllNetworkOverrides(Dictionary data, WSBridgeCompletion completion);
    void resetUserPassword(Dictionary data, WSBridgeCompletion completion);  // "status"
    // A failure here is the flat {"status": HTTP status as a number or -1, "error": text}.
    void listAllDevices(WSBridgeCompletion completion);
    void getChildDashboardUrl(Dictionary data, WSBridgeCompletion completion);
    void getSettingsStatus(Dictionary data, WSBridgeCompletion completion);  // getContentsUpdateInfo
    void addManagedUser(Dictionary data, WSBridgeCompletion completion);
    void requestGraceTime(Dictionary data, WSBridgeCompletion completion);  // "status"
    void updateSuperviseStatus(Dictionary data, WSBridgeCompletion completion);

    // What a bridge call hands on a 200 answer, and what it hands otherwise.
    enum class ReplyShape {
        qorResponse,       // the "qorResponse" object; else the error reply
        statusObject,      // its "status" object; else the error reply
        statusObjectHook,  // its "status" object; else the error goes to handleError() and {} follows
        qorResponseHook,   // the "qorResponse" object; else as statusObjectHook
        qorResponseFlat,   // the "qorResponse" object; else the flat error reply
    };
    // The reply a result reduces to.
    Dictionary reduce(const zolt::ZoltResults& results, ReplyShape shape);

    // The reply of a call the bridge cannot start (not set up): code "-1".
    static Dictionary notSetUpReply();
    static constexpr const char* kNotSetUpText = "The web services are not set up";

private:
    explicit WSManager(std::shared_ptr<zolt::ZoltManager> webservices);

    using RestCall = std::function<void(zolt::ZoltManager&, zolt::ZoltCompletion)>;
    void bridge(const char* name, RestCall call, ReplyShape shape, WSBridgeCompletion completion);

    const std::shared_ptr<zolt::ZoltManager> webservices_;
    mutable Mutex mutex_;
    ExecutorPtr queue_ GUARDED_BY(mutex_);
    std::string sessionHash_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
