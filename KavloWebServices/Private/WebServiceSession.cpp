#include "KavloWebServices/Private/WebServiceSession.h"

#include "KavloWebServices/DataTypes/WSApi.h"
#include "KavloWebServices/DataTypes/WSClient.h"
#include "KavloWebServices/DataTypes/WSSession.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/WSRequest.h"
#include "KavloWebServices/Private/WSResponse.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSOperation.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"

namespace kws {

std::shared_ptr<WebServiceSession> WebServiceSession::sessionForWebservice(
    std::weak_ptr<WebServiceSessionDelegate> delegate, std::string clientKey,
    std::shared_ptr<WebServiceContext> context) {
    if (!context) return nullptr;
    return std::make_shared<WebServiceSession>(std::move(delegate), std::move(clientKey), std::move(context));
}

WebServiceSession::WebServiceSession(std::weak_ptr<WebServiceSessionDelegate> delegate, std::string clientKey,
                                     std::shared_ptr<WebServiceContext> context)
    : delegate_(std::move(delegate)), clientKey_(std::move(clientKey)), context_(std::move(context)) {
    state_.wsSession = WSObject(std::make_shared<WSSession>());
    state_.wsUser = WSObject(std::make_shared<WSUser>());
    state_.wsClient = WSObject(std::make_shared<WSClient>());
    state_.wsApi = WSObject(std::make_shared<WSApi>());
}

WebServiceSession::~WebServiceSession() = default;

std::string WebServiceSession::fullDescription(const kavlo::Error& error) {
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
           error.localizedDescription() + "\"";
}

WebServiceSession::State WebServiceSession::state() const {
    kavlo::MutexLock lock(context_->lock);
    return state_;
}

void WebServiceSession::setAutoLogin(bool on) {
    kavlo::MutexLock lock(context_->lock);
    state_.autoLogin = on;
}

bool WebServiceSession::isValidLocked() const {
    if (!state_.isLoggedIn) return false;
    if (!state_.updatedAt) return true;
    return context_->clock->monotonicNow() - *state_.updatedAt <= kValiditySeconds;
}

bool WebServiceSession::isValid() const {
    kavlo::MutexLock lock(context_->lock);
    return isValidLocked();
}

void WebServiceSession::clearLocked() {
    state_.wsUser = WSObject();
    state_.wsClient = WSObject();
    state_.wsApi = WSObject();
    state_.wsSession = WSObject();
    state_.isLoggedIn = false;
    state_.autoLogin = false;
    state_.updatedAt.reset();
}

void WebServiceSession::clear() {
    kavlo::MutexLock lock(context_->lock);
    clearLocked();
}

void WebServiceSession::refreshWithWebService(const std::shared_ptr<KavloWebServices>& webService) {
    KAVLO_ASSERT_ON(context_->worker);
    WSObjectDictionary input;
    {
        kavlo::MutexLock lock(context_->lock);
        state_.refreshSessionAttempts = kRefreshAttempts;
        if (state_.isBeingRefreshed || state_.isCurrentlyLoggingIn) return;
        state_.isBeingRefreshed = true;
        state_.isLoggedIn = false;
        state_.isCurrentlyLoggingIn = true;
        input["User"] = state_.wsUser;
        input["Client"] = state_.wsClient;
        input["Api"] = state_.wsApi;
    }
    kavlo::log::info("WebServiceSession: logging in again");
    refreshRequest_ = std::make_shared<WSRequest>(*webService, "login", clientKey_);
    refreshRequest_->setInputData(std::move(input));
    if (!refreshRequest_->formatData()) {
        kavlo::Error cause = refreshRequest_->dataFormatterError().value_or(
            kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorRequestInvalid, ErrorValidatingRequest));
        fail(std::string(ErrorFormattingAutologinRequest) + " : " + fullDescription(cause));
        return;
    }
    refreshHttpRequest_ = refreshRequest_->httpRequest();
    if (!refreshHttpRequest_) {
        fail(std::string(ErrorFormattingAutologinRequest) + " : the request's URL cannot be formed");
        return;
    }
    startAttempt();
}

void WebServiceSession::startAttempt() {
    KAVLO_ASSERT_ON(context_->worker);
    std::weak_ptr<WebServiceSession> weak = weak_from_this();
    context_->urlSession->start(*refreshHttpRequest_, context_->worker,
                                [weak](std::optional<kavlo::URLResponse> response, kavlo::OptError error) {
                                    if (auto self = weak.lock())
                                        self->attemptEnded(std::move(response), std::move(error));
                                });
}

void WebServiceSession::attemptEnded(std::optional<kavlo::URLResponse> response, kavlo::OptError error) {
    KAVLO_ASSERT_ON(context_->worker);
    if (!refreshRequest_) return;
    std::string failure;
    if (error || !response) {
        failure = error ? error->localizedDescription() : std::string(ErrorDeformattingAutologinResponse);
        kavlo::log::info("WebServiceSession: re-login attempt failed: ", failure);
    } else {
        WSResponse answer(refreshRequest_->dataFormat(), refreshRequest_->apiDefinition(), context_->formatSettings);
        if (answer.deformatData(response->body)) {
            WSObjectDictionary results = answer.outputData();
            auto status = results.count("Status") ? results["Status"].asRecordOf<WSStatus>() : nullptr;
            std::string code = status ? status->code().stringValue() : std::string();
            if (code == "000") {
                WSObject session = results.count("Session") ? results["Session"] : WSObject();
                results.erase("Session");
                {
                    kavlo::MutexLock lock(context_->lock);
                    state_.wsSession = session;
                    state_.updatedAt = context_->clock->monotonicNow();
                    state_.isLoggedIn = true;
                    state_.isBeingRefreshed = false;
                    state_.isCurrentlyLoggingIn = false;
                }
                refreshRequest_.reset();
                refreshHttpRequest_.reset();
                kavlo::log::info("WebServiceSession: logged in again");
                if (auto d = delegate()) {
                    d->refreshSessionDidFinish();
                    d->loginDidEnd(WSOperation::kStatusDone, results, std::nullopt);
                }
                return;
            }
            failure = std::string(ErrorAutologinRequest) + " : " + (status ? status->message().stringValue() : "");
        } else {
            failure = ErrorDeformattingAutologinResponse;
        }
        kavlo::log::info("WebServiceSession: re-login attempt refused: ", failure);
    }
    long left = 0;
    {
        kavlo::MutexLock lock(context_->lock);
        left = --state_.refreshSessionAttempts;
    }
    if (left > 0) {
        startAttempt();
        return;
    }
    fail(failure);
}

void WebServiceSession::fail(const std::string& description) {
    KAVLO_ASSERT_ON(context_->worker);
    kavlo::Error error = kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorAutologinFailed, description);
    {
        kavlo::MutexLock lock(context_->lock);
        state_.isBeingRefreshed = false;
        state_.isCurrentlyLoggingIn = false;
    }
    refreshRequest_.reset();
    refreshHttpRequest_.reset();
    kavlo::log::warn("WebServiceSession: re-login failed: ", description);
    if (auto d = delegate()) {
        d->refreshSessionDidFailWithError(error);
        d->loginDidEnd(WSOperation::kStatusConnectionFailed, {}, error);
    }
}

void WebServiceSession::processPendingOperations() {
    {
        kavlo::MutexLock lock(context_->lock);
        state_.isCurrentlyLoggingIn = false;
    }
    if (auto d = delegate()) d->refreshSessionDidFinish();
}

void WebServiceSession::loginEnded(int status, const WSObjectDictionary& results, const kavlo::OptError& error,
                                   bool succeeded, std::uint64_t generation) {
    auto d = delegate();
    if (!d) return;
    if (!succeeded) d->loginDidFail(generation, status, results, error);
    d->loginDidEnd(status, results, error);
}

}  // namespace kws
