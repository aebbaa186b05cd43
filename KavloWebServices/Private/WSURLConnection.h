#pragma once

// One call over HTTP: sends the call's request from the worker thread, reads the answer with a
// WSResponse, updates the login session from it, sets the operation's outcome and announces it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KavloWebServices/Shared/WSObject.h"
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/net/URLSession.h"

namespace kws {

class WSOperation;
class WSRequest;
class WSResponse;
class WebServiceSession;
struct WebServiceContext;

class WSURLConnection : public std::enable_shared_from_this<WSURLConnection> {
public:
    WSURLConnection(std::weak_ptr<WSOperation> operation, std::shared_ptr<WebServiceSession> session,
                    std::shared_ptr<WebServiceContext> context);
    ~WSURLConnection();

    // Sends the request, or announces an operation that was not accepted for sending.
    void sendRequest(std::shared_ptr<WSRequest> request);
    // Forgets the request and answer; the end of the transfer then reads and announces nothing.
    bool cancel();
    bool isCancelled() const { return isCancelled_.load(); }
    // Announces the operation (0.1 s later, on the worker thread) under `name`.
    void sendNotify(const std::string& name);

    std::shared_ptr<WSResponse> wsResponse() const;

private:
    void transferEnded(const std::shared_ptr<WSOperation>& operation, std::optional<kavlo::URLResponse> response,
                       kavlo::OptError error);
    void failed(const std::shared_ptr<WSOperation>& operation, const kavlo::Error& error);
    void answered(const std::shared_ptr<WSOperation>& operation, const std::string& body);
    void announce(const std::shared_ptr<WSOperation>& operation);
    // For "login": no login is on its way any more; the calls made during it learn its outcome.
    void loginEnded(const std::shared_ptr<WSOperation>& operation, bool clearFlag, bool succeeded);

    mutable kavlo::Mutex mutex_;  // the request, answer reader and task: cancel() comes from any thread
    std::weak_ptr<WSOperation> wsOperation_;
    std::shared_ptr<WSRequest> wsRequest_ GUARDED_BY(mutex_);
    std::shared_ptr<WSResponse> wsResponse_ GUARDED_BY(mutex_);
    std::shared_ptr<WebServiceSession> wsSession_;
    std::shared_ptr<WebServiceContext> context_;
    kavlo::URLSessionTaskPtr task_ GUARDED_BY(mutex_);
    std::atomic<bool> isCancelled_{false};
    std::atomic<bool> started_{false};
    // Which caller login this exchange carries (for "login" only).
    std::atomic<std::uint64_t> loginGeneration_{0};
};

}  // namespace kws
