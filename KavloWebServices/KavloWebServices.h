#pragma once

// The XML web-service client. One instance per service: it reads the API definition lists once,
// keeps the login session, runs a worker thread "WebServiceThread" that sends requests and posts
// result notifications, and holds calls back while a login or an automatic re-login runs.
//
// A call: scheduledOperationForApi() returns the WSOperation at once (status 3); 0.1 s later, on
// the caller's executor, the request is formatted and signed, then sent from the worker; its
// result is posted 0.1 s after the outcome, on the worker, as the notification its definition
// names, with the operation as object.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KavloWebServices/Private/WebServiceSessionDelegate.h"
#include "KavloWebServices/Private/WSDataFormatter.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSNotificationCenter.h"
#include "KavloWebServices/Shared/WSObject.h"
#include "KavloWebServices/Shared/WSOperation.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSession.h"
#include "platform/base/Value.h"

namespace kavlo {
class Deployment;
}

namespace kws {

class WSRequest;
class WebServiceSession;
struct WebServiceContext;

struct KavloWebServicesOptions {
    // The caller's executor: the 0.1 s send timers fire there. Required.
    kavlo::ExecutorPtr callerExecutor;
    // Null: the system clock.
    kavlo::ClockPtr clock;
    // Null: WSNotificationCenter::defaultCenter().
    std::shared_ptr<WSNotificationCenter> notificationCenter;
    // Null: a session of the client's own, trusting the system store and KAVLO_CA_FILE.
    std::shared_ptr<kavlo::URLSession> urlSession;
};

class KavloWebServices : public WebServiceSessionDelegate, public std::enable_shared_from_this<KavloWebServices> {
    struct Passkey {};

public:
    // A ready instance, returned once its worker thread has run; nullptr when it cannot be made
    // (no caller executor, or no KAVLO_XML_PLACEHOLDER_KEY). Definitions come from
    // KAVLO_XML_DEFS_DIR, else the installed folder.
    static std::shared_ptr<KavloWebServices> kavloWebServiceWithBaseUrl(std::string baseUrl, std::string clientKey,
                                                                       const kavlo::Deployment& deployment,
                                                                       KavloWebServicesOptions options);
    KavloWebServices(Passkey, std::string baseUrl, std::string clientKey);
    ~KavloWebServices() override;
    KavloWebServices(const KavloWebServices&) = delete;
    KavloWebServices& operator=(const KavloWebServices&) = delete;

    // Makes the call's operation (status 3) and sends it after 0.1 s, holds it back behind the
    // running login, or holds it back and starts a re-login. nullptr when no operation is made:
    // an empty API name, or one no definition names.
    std::shared_ptr<WSOperation> scheduledOperationForApi(const std::string& api, WSObjectDictionary input);

    // The session's WSSession, WSClient and WSApi records (empty ones before the first login),
    // or the null placeholder where the session holds none (after logout).
    WSObject session() const;
    WSObject client() const;
    WSObject api() const;

    // WebServiceSessionDelegate: replay or drop what was held back.
    void refreshSessionDidFinish() override;
    void refreshSessionDidFailWithError(const kavlo::Error& error) override;
    void loginDidEnd(int status, const WSObjectDictionary& results, const kavlo::OptError& error) override;

    const std::string& baseUrl() const { return baseUrl_; }
    int dataFormat() const { return dataFormat_; }
    // The table entry of an API name (exact match), or nullptr.
    const kavlo::Dictionary* apiDefinitionFor(const std::string& api) const;
    const std::map<std::string, kavlo::Dictionary>& webServiceDefs() const { return webServiceDefs_; }
    WSFormatSettings formatSettings() const;
    const std::shared_ptr<WebServiceSession>& webServiceSession() const { return webServiceSession_; }
    kavlo::DispatchQueuePtr webServiceThread() const;
    std::shared_ptr<WSNotificationCenter> notificationCenter() const;
    // Calls held back, oldest first (their API names).
    std::vector<std::string> pendingOperations() const;

private:
    struct PendingEntry {
        std::string apiname;
        std::shared_ptr<WSRequest> request;
        std::shared_ptr<WSOperation> operation;
    };
    struct LoginFollower {
        std::shared_ptr<WSOperation> operation;
        std::string notification;
    };

    void loadAllApiDefinitions(const std::string& folder);

    std::string baseUrl_;
    std::string clientKey_;
    int dataFormat_ = 0;
    std::map<std::string, kavlo::Dictionary> webServiceDefs_;
    std::shared_ptr<WebServiceContext> context_;
    std::shared_ptr<WebServiceSession> webServiceSession_;
    // Guarded by context_->lock.
    std::vector<PendingEntry> pendingOperations_;
    // "login" calls made while a login ran: not sent, announced with that login's outcome.
    std::vector<LoginFollower> loginFollowers_;
};

}  // namespace kws
