#pragma once

// One call of the XML web service, from its scheduling until its result is announced: its
// status, results and error, filled in by the library, and announced once as the notification
// its API's definition names, with the operation as object, on the client's worker thread.

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "KavloWebServices/Shared/WSObject.h"
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Executor.h"

namespace kws {

class WSURLConnection;
class WSRequest;
class WebServiceSession;
struct WebServiceContext;

class WSOperation : public std::enable_shared_from_this<WSOperation> {
public:
    enum Status : int {
        kStatusNew = 0,
        kStatusRequestInvalid = 2,
        kStatusScheduled = 3,
        kStatusSent = 4,
        kStatusConnectionFailed = 5,
        kStatusResponseInvalid = 6,
        kStatusDone = 8,
        kStatusServerError = 9,
    };
    // Free for the caller; the library never reads or changes it.
    using UserData = std::map<std::string, std::any>;

    // A new operation (status 0) with its API name, a fresh operation id and its exchange.
    static std::shared_ptr<WSOperation> operationForApi(const std::string& api,
                                                        std::shared_ptr<WebServiceSession> session,
                                                        std::shared_ptr<WebServiceContext> context);
    WSOperation();
    ~WSOperation();
    WSOperation(const WSOperation&) = delete;
    WSOperation& operator=(const WSOperation&) = delete;

    // Formats the request on the calling thread and hands it to the exchange on `thread`.
    bool sendRequest(std::shared_ptr<WSRequest> request, kavlo::ExecutorPtr thread);
    // Starts the one-shot 0.1 s timer on the worker thread that posts `name` with this
    // operation. Only the first call does anything: an operation is announced at most once.
    void sendNotification(const std::string& name);
    // Lets go of the exchange and posts the name with this operation, on the current thread.
    void postNotification(const std::string& name);
    // Cancels the exchange: the operation is then not announced.
    bool cancel();
    // A new operation with the same error, results, status, inputs, user data and operation
    // id; no API name and no exchange.
    std::shared_ptr<WSOperation> copy() const;

    int status() const { return status_.load(); }
    void setStatus(int status) { status_.store(status); }
    kavlo::OptError error() const;
    void setError(kavlo::OptError error);
    WSObjectDictionary results() const;
    void setResults(WSObjectDictionary results);
    WSObjectDictionary inputs() const;
    void setInputs(WSObjectDictionary inputs);
    UserData userData() const;
    void setUserData(UserData userData);
    std::string operationId() const;
    std::string apiName() const;
    std::shared_ptr<WSURLConnection> webServiceConnection() const;
    bool isAnnounced() const { return announced_.load(); }

private:
    mutable kavlo::Mutex mutex_;
    std::atomic<int> status_{kStatusNew};
    kavlo::OptError error_ GUARDED_BY(mutex_);
    WSObjectDictionary results_ GUARDED_BY(mutex_);
    WSObjectDictionary inputs_ GUARDED_BY(mutex_);
    UserData userData_ GUARDED_BY(mutex_);
    std::string operationId_ GUARDED_BY(mutex_);
    std::shared_ptr<WSURLConnection> webServiceConnection_ GUARDED_BY(mutex_);
    std::string apiName_ GUARDED_BY(mutex_);
    std::shared_ptr<WebServiceContext> context_;
    std::atomic<bool> announced_{false};
};

using WSOperationPtr = std::shared_ptr<WSOperation>;

}  // namespace kws
