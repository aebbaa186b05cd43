#include "KavloWebServices/Private/WSURLConnection.h"

#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/Private/WSRequest.h"
#include "KavloWebServices/Private/WSResponse.h"
#include "KavloWebServices/Private/WebServiceContext.h"
#include "KavloWebServices/Private/WebServiceIODef.h"
#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSOperation.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"

namespace kws {

WSURLConnection::WSURLConnection(std::weak_ptr<WSOperation> operation, std::shared_ptr<WebServiceSession> session,
                                 std::shared_ptr<WebServiceContext> context)
    : wsOperation_(std::move(operation)), wsSession_(std::move(session)), context_(std::move(context)) {}

WSURLConnection::~WSURLConnection() = default;

std::shared_ptr<WSResponse> WSURLConnection::wsResponse() const {
    kavlo::MutexLock lock(mutex_);
    return wsResponse_;
}

void WSURLConnection::sendRequest(std::shared_ptr<WSRequest> request) {
    KAVLO_ASSERT_ON(context_->worker);
    std::shared_ptr<WSOperation> operation = wsOperation_.lock();
    if (!operation || started_.exchange(true)) return;
    const bool login = operation->apiName() == "login";
    if (login) {
        // Until this login ends no other can start, so the session's count is this login's.
        kavlo::MutexLock lock(wsSession_->stateMutex());
        loginGeneration_.store(wsSession_->stateLocked().loginGeneration);
    }
    if (isCancelled()) {
        if (login) loginEnded(operation, true, false);
        return;
    }
    {
        kavlo::MutexLock lock(mutex_);
        wsRequest_ = request;
    }
    if (operation->status() != WSOperation::kStatusScheduled) {
        // Not formatted: announced without being sent.
        announce(operation);
        if (login) loginEnded(operation, true, false);
        return;
    }
    operation->setStatus(WSOperation::kStatusSent);
    std::shared_ptr<const kavlo::URLRequest> http = request->httpRequest();
    if (!http) {
        kavlo::log::verbose("Session not initialized");
        failed(operation, kavlo::Error::make(kavlo::kURLErrorDomain, kavlo::urlerror::kBadURL,
                                             "The request's URL cannot be formed."));
        return;
    }
    auto self = shared_from_this();
    kavlo::URLSessionTaskPtr task = context_->urlSession->start(
        *http, context_->worker, [self, operation](std::optional<kavlo::URLResponse> response, kavlo::OptError error) {
            self->transferEnded(operation, std::move(response), std::move(error));
        });
    kavlo::log::verbose("Session initialized");
    kavlo::MutexLock lock(mutex_);
    task_ = std::move(task);
}

bool WSURLConnection::cancel() {
    kavlo::URLSessionTaskPtr task;
    {
        kavlo::MutexLock lock(mutex_);
        isCancelled_ = true;
        wsRequest_.reset();
        task = std::move(task_);
    }
    if (task) task->cancel();
    return true;
}

void WSURLConnection::sendNotify(const std::string& name) {
    if (auto operation = wsOperation_.lock()) operation->sendNotification(name);
}

void WSURLConnection::transferEnded(const std::shared_ptr<WSOperation>& operation,
                                    std::optional<kavlo::URLResponse> response, kavlo::OptError error) {
    KAVLO_ASSERT_ON(context_->worker);
    {
        kavlo::MutexLock lock(mutex_);
        task_.reset();
    }
    const bool login = operation->apiName() == "login";
    if (isCancelled()) {
        // Nothing is read or announced, but a login that ends this way still ends.
        if (login) loginEnded(operation, true, false);
        return;
    }
    if (error || !response) {
        failed(operation, error.value_or(kavlo::Error::make(kavlo::kURLErrorDomain, kavlo::urlerror::kBadServerResponse,
                                                            "The server's answer could not be read.")));
        return;
    }
    answered(operation, response->body);
}

void WSURLConnection::failed(const std::shared_ptr<WSOperation>& operation, const kavlo::Error& transport) {
    kavlo::log::verbose("--- Connection failed --- \n ", WebServiceSession::fullDescription(transport), " \n ***",
                        transport.localizedDescription(), " \n ***", transport.code);
    operation->setStatus(WSOperation::kStatusConnectionFailed);
    operation->setError(
        kavlo::Error::make(KavloWebServiceErrorDomain, transport.code, transport.localizedDescription()));
    announce(operation);
    if (operation->apiName() == "login") loginEnded(operation, true, false);
}

void WSURLConnection::answered(const std::shared_ptr<WSOperation>& operation, const std::string& body) {
    std::shared_ptr<WSRequest> request;
    {
        kavlo::MutexLock lock(mutex_);
        request = wsRequest_;
    }
    if (!request) return;
    const std::string api = operation->apiName();
    const bool login = api == "login";
    auto response =
        std::make_shared<WSResponse>(request->dataFormat(), request->apiDefinition(), context_->formatSettings);
    {
        kavlo::MutexLock lock(mutex_);
        wsResponse_ = response;
    }
    if (!response->deformatData(body)) {
        kavlo::log::verbose("connection end: deformat data failed");
        kavlo::OptError error = response->error();
        operation->setStatus(error && error->code == kWSErrorServerPage ? WSOperation::kStatusServerError
                                                                        : WSOperation::kStatusResponseInvalid);
        operation->setError(error.value_or(
            kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorResponseInvalid, ErrorResponseInvalid)));
        announce(operation);
        if (login) loginEnded(operation, true, false);
        return;
    }

    WSObjectDictionary results = response->outputData();
    auto statusIt = results.find("Status");
    auto status = statusIt == results.end() ? nullptr : statusIt->second.asRecordOf<WSStatus>();
    const bool success = status && status->code().stringValue() == "000";
    bool loggedIn = false;
    {
        kavlo::MutexLock lock(wsSession_->stateMutex());
        WebServiceSession::State& s = wsSession_->stateLocked();
        auto sessionIt = results.find("Session");
        const bool hasSession = sessionIt != results.end() && !sessionIt->second.isMissing();
        // A "000" login without a session record still ends the login, as a re-login does.
        if (success && (hasSession || login)) {
            s.wsSession = hasSession ? sessionIt->second : WSObject();
            if (sessionIt != results.end()) results.erase(sessionIt);
            if (login || api == "signup") {
                WSObjectDictionary input = request->inputData();
                s.wsUser = input.count("User") ? input["User"] : WSObject();
                s.wsClient = input.count("Client") ? input["Client"] : WSObject();
                s.wsApi = input.count("Api") ? input["Api"] : WSObject();
            }
            s.isLoggedIn = true;
            if (login) loggedIn = true;
        }
        if (login) s.isCurrentlyLoggingIn = false;
        if (!WebServiceIODef::isBackgroundApi(api)) s.updatedAt = context_->clock->monotonicNow();
        if (api == "logout") wsSession_->clearLocked();
    }
    operation->setResults(std::move(results));
    operation->setStatus(WSOperation::kStatusDone);
    // The calls held back during the login go out before the login is announced.
    if (loggedIn) wsSession_->processPendingOperations();
    announce(operation);
    if (login) loginEnded(operation, false, loggedIn);
}

void WSURLConnection::announce(const std::shared_ptr<WSOperation>& operation) {
    std::shared_ptr<WSRequest> request;
    {
        kavlo::MutexLock lock(mutex_);
        request = wsRequest_;
    }
    std::string name = request ? request->notification() : std::string();
    if (name.empty()) return;
    operation->sendNotification(name);
}

void WSURLConnection::loginEnded(const std::shared_ptr<WSOperation>& operation, bool clearFlag, bool succeeded) {
    if (clearFlag) {
        kavlo::MutexLock lock(wsSession_->stateMutex());
        wsSession_->stateLocked().isCurrentlyLoggingIn = false;
    }
    wsSession_->loginEnded(operation->status(), operation->results(), operation->error(), succeeded,
                           loginGeneration_.load());
}

}  // namespace kws
