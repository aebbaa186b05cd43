#include "KavloWebServices/Shared/WSOperation.h"

#include <random>

#include "KavloWebServices/Private/WSRequest.h"
#include "KavloWebServices/Private/WSURLConnection.h"
#include "KavloWebServices/Private/WebServiceContext.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "platform/log/Log.h"

namespace kws {

namespace {

// The delay between an outcome and its announcement, and between scheduling and sending.
constexpr double kNotifyDelaySeconds = 0.1;

int randomBelow74() {
    static kavlo::Mutex mutex;
    static std::mt19937 engine GUARDED_BY(mutex){std::random_device{}()};
    kavlo::MutexLock lock(mutex);
    return std::uniform_int_distribution<int>(0, 73)(engine);
}

}  // namespace

std::shared_ptr<WSOperation> WSOperation::operationForApi(const std::string& api,
                                                          std::shared_ptr<WebServiceSession> session,
                                                          std::shared_ptr<WebServiceContext> context) {
    auto operation = std::make_shared<WSOperation>();
    kavlo::MutexLock lock(operation->mutex_);
    operation->apiName_ = api;
    operation->operationId_ = api + "-" + std::to_string(randomBelow74());
    operation->context_ = context;
    operation->webServiceConnection_ =
        std::make_shared<WSURLConnection>(operation, std::move(session), std::move(context));
    return operation;
}

WSOperation::WSOperation() = default;

WSOperation::~WSOperation() = default;

bool WSOperation::sendRequest(std::shared_ptr<WSRequest> request, kavlo::ExecutorPtr thread) {
    if (!request->formatData()) {
        setStatus(kStatusRequestInvalid);
        setError(request->dataFormatterError().value_or(
            kavlo::Error::make(KavloWebServiceErrorDomain, kWSErrorRequestInvalid, ErrorValidatingRequest)));
    }
    std::shared_ptr<WSURLConnection> connection = webServiceConnection();
    if (!connection || !thread) return true;
    auto self = shared_from_this();
    thread->post([self, connection, request] { connection->sendRequest(request); });
    return true;
}

void WSOperation::sendNotification(const std::string& name) {
    if (name.empty() || !context_) return;
    if (auto connection = webServiceConnection(); connection && connection->isCancelled()) return;
    if (announced_.exchange(true)) return;
    auto self = shared_from_this();
    context_->clock->callAfter(kNotifyDelaySeconds, context_->worker, [self, name] { self->postNotification(name); });
}

void WSOperation::postNotification(const std::string& name) {
    std::shared_ptr<WSURLConnection> connection;
    {
        kavlo::MutexLock lock(mutex_);
        connection = std::move(webServiceConnection_);
        webServiceConnection_.reset();
    }
    connection.reset();
    if (!context_ || !context_->notificationCenter) return;
    kavlo::log::verbose("WSOperation: ", name, " for ", operationId(), ", status ", status());
    context_->notificationCenter->post(name, shared_from_this());
}

bool WSOperation::cancel() {
    std::shared_ptr<WSURLConnection> connection = webServiceConnection();
    return connection ? connection->cancel() : false;
}

std::shared_ptr<WSOperation> WSOperation::copy() const {
    auto other = std::make_shared<WSOperation>();
    kavlo::MutexLock2 lock(mutex_, other->mutex_);
    other->error_ = error_;
    other->results_ = results_;
    other->status_.store(status_.load());
    other->inputs_ = inputs_;
    other->userData_ = userData_;
    other->operationId_ = operationId_;
    return other;
}

kavlo::OptError WSOperation::error() const {
    kavlo::MutexLock lock(mutex_);
    return error_;
}

void WSOperation::setError(kavlo::OptError error) {
    kavlo::MutexLock lock(mutex_);
    error_ = std::move(error);
}

WSObjectDictionary WSOperation::results() const {
    kavlo::MutexLock lock(mutex_);
    return results_;
}

void WSOperation::setResults(WSObjectDictionary results) {
    kavlo::MutexLock lock(mutex_);
    results_ = std::move(results);
}

WSObjectDictionary WSOperation::inputs() const {
    kavlo::MutexLock lock(mutex_);
    return inputs_;
}

void WSOperation::setInputs(WSObjectDictionary inputs) {
    kavlo::MutexLock lock(mutex_);
    inputs_ = std::move(inputs);
}

WSOperation::UserData WSOperation::userData() const {
    kavlo::MutexLock lock(mutex_);
    return userData_;
}

void WSOperation::setUserData(UserData userData) {
    kavlo::MutexLock lock(mutex_);
    userData_ = std::move(userData);
}

std::string WSOperation::operationId() const {
    kavlo::MutexLock lock(mutex_);
    return operationId_;
}

std::string WSOperation::apiName() const {
    kavlo::MutexLock lock(mutex_);
    return apiName_;
}

std::shared_ptr<WSURLConnection> WSOperation::webServiceConnection() const {
    kavlo::MutexLock lock(mutex_);
    return webServiceConnection_;
}

}  // namespace kws
