#include "ZoltManager/Private/ZoltSession.h"

#include <atomic>
#include <cmath>

#include "ZoltManager/Models/ZoltAnswer.h"
#include "ZoltManager/Private/API.h"
#include "ZoltManager/Private/Session.h"
#include "ZoltManager/Private/ZoltConfiguration.h"
#include "ZoltManager/Private/ZoltRequest.h"
#include "ZoltManager/Private/ZoltTrace.h"
#include "ZoltManager/ZoltManager.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/value/Json.h"

namespace zolt {

namespace {

bool isDeviceActivityPath(const std::optional<std::string>& path) {
    return path && (*path == apiPath("API.Screentime.Usage.update") || *path == apiPath("API.Apps.Usage.update") ||
                    *path == apiPath("API.ManagedUser.Activities.add") ||
                    *path == apiPath("API.ManagedUser.GraceTime.Sessionless.request"));
}

// The caller's completion, callable once; a second call is a bug and is dropped.
ZoltCompletion once(ZoltCompletion completion) {
    struct State {
        std::atomic<bool> called{false};
        ZoltCompletion completion;
    };
    auto state = std::make_shared<State>();
    state->completion = std::move(completion);
    return [state](ZoltResults results) {
        if (state->called.exchange(true)) {
            kavlo::log::error("ZoltSession: a completion was due a second time; dropped");
            return;
        }
        ZoltCompletion c = std::move(state->completion);
        if (c) c(std::move(results));
    };
}

kavlo::Error timedOutError(const std::string& url) {
    return kavlo::Error(kavlo::kURLErrorDomain, kavlo::urlerror::kTimedOut,
                        kavlo::Dictionary{{kavlo::kLocalizedDescriptionKey, "The request timed out."},
                                          {kavlo::kURLErrorFailingURLStringKey, url}});
}

}  // namespace

struct ZoltSession::Call {
    std::string url;
    std::optional<HttpMethod> method;
    std::shared_ptr<ZoltRequest> request;
    std::optional<std::string> path;
    bool isPending = false;
    ZoltCompletion completion;
    kavlo::ExecutorPtr strand;
    // The attempt under way; touched only on the strand.
    kavlo::URLSessionTaskPtr task;
    kavlo::TimerHandlePtr timer;
    bool timedOut = false;
};

ZoltSession::ZoltSession(std::weak_ptr<ZoltManager> manager, std::optional<std::string> basePath, Transport transport)
    : manager_(std::move(manager)),
      basePath_(std::move(basePath)),
      transport_(std::move(transport)),
      sessionUpdatedTime_(transport_.clock->wallNow()) {
    if (basePath_) wsUser_ = WSUser();
}

ZoltSession::~ZoltSession() {
    // Nothing held may go unanswered, even when the session goes first.
    for (const WSRequest& r : pendingRequests_)
        r.completionHandler()(ZoltResults(ZoltResults::CustomError::loginRequired));
}

double ZoltSession::sessionUpdatedTime() const {
    kavlo::MutexLock lock(mutex_);
    return sessionUpdatedTime_;
}

void ZoltSession::setSessionUpdatedTime(double t) {
    kavlo::MutexLock lock(mutex_);
    sessionUpdatedTime_ = t;
}

std::size_t ZoltSession::pendingCount() const {
    kavlo::MutexLock lock(mutex_);
    return pendingRequests_.size();
}

bool ZoltSession::refreshInProgress() const {
    kavlo::MutexLock lock(mutex_);
    return refreshInProgress_;
}

std::optional<WSUser> ZoltSession::wsUser() const {
    kavlo::MutexLock lock(mutex_);
    return wsUser_;
}

void ZoltSession::setWsUser(std::optional<WSUser> user) {
    kavlo::MutexLock lock(mutex_);
    wsUser_ = std::move(user);
}

std::optional<std::string> ZoltSession::authToken() const {
    kavlo::MutexLock lock(mutex_);
    return authToken_;
}

void ZoltSession::setAuthToken(std::optional<std::string> token) {
    kavlo::MutexLock lock(mutex_);
    authToken_ = std::move(token);
}

std::optional<std::string> ZoltSession::apiPath(const std::string& url) const {
    if (!basePath_ || basePath_->empty()) return std::nullopt;
    const auto at = url.find(*basePath_);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + basePath_->size();
    const auto next = url.find(*basePath_, from);
    return url.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

void ZoltSession::traceText(std::string_view text) const {
    trace::write(transport_.logLevel, kavlo::log::kDebug, text);
}

bool ZoltSession::validLocked() const {
    const double now = std::trunc(transport_.clock->wallNow());
    const double since = now - std::trunc(sessionUpdatedTime_);
    return since < Session::SESSION_EXPIRY * 60;
}

bool ZoltSession::checkIfSessionValid() const {
    kavlo::MutexLock lock(mutex_);
    return validLocked();
}

void ZoltSession::reset() {
    std::vector<WSRequest> held;
    {
        kavlo::MutexLock lock(mutex_);
        wsUser_.reset();
        authToken_.reset();
        refreshInProgress_ = false;
        ++refreshGeneration_;
        held.swap(pendingRequests_);
    }
    for (const WSRequest& r : held) r.completionHandler()(ZoltResults(ZoltResults::CustomError::loginRequired));
}

void ZoltSession::makeRequest(std::optional<std::string> url, std::shared_ptr<ZoltRequest> request,
                              std::optional<HttpMethod> httpMethod, bool isPendingRequest, ZoltCompletion completion) {
    if (!completion) completion = [](ZoltResults) {};
    if (!basePath_ || !url) {
        completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest));
        return;
    }
    auto call = std::make_shared<Call>();
    call->url = std::move(*url);
    call->path = apiPath(call->url);
    traceText("\n\n------Request -- " + call->path.value_or("") + " -------" + call->url);

    if (transport_.reachability && !transport_.reachability->isConnectedToNetwork()) {
        completion(ZoltResults(ZoltResults::CustomError::noInternetConnection));
        return;
    }
    if (!request) {
        completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest));
        return;
    }
    call->method = httpMethod;
    call->request = std::move(request);
    call->isPending = isPendingRequest;
    // A replay carries the completion it was held with, already guarded.
    call->completion = isPendingRequest ? std::move(completion) : once(std::move(completion));
    call->strand = transport_.pool->makeStrand();
    auto self = shared_from_this();
    call->strand->post([self, call] { self->dispatch(call); });
}

void ZoltSession::dispatch(const std::shared_ptr<Call>& call) {
    KAVLO_ASSERT_ON(call->strand);
    const bool outside = call->path && Session::isOutsideSession(*call->path);
    bool go = false;
    bool startRefresh = false;
    std::uint64_t generation = 0;
    {
        kavlo::MutexLock lock(mutex_);
        if (call->isPending) {
            const std::string token = authToken_.value_or("");
            call->request->setToken(token);
            call->request->httpBodyParameters().add(kavlo::Dictionary{{"token", token}}, "Session");
        }
        // Validity and queueing in one step, so a login finishing in between cannot strand it.
        go = validLocked() || outside;
        if (!go) {
            hold(call);
            startRefresh = beginRefreshLocked(&generation);
        }
    }
    if (go) {
        processRequest(call);
    } else if (startRefresh) {
        attemptRelogin(generation);
    }
}

void ZoltSession::processRequest(const std::shared_ptr<Call>& call) {
    KAVLO_ASSERT_ON(call->strand);
    const std::string url = call->request->addURLQueryParameters(call->url);
    const auto body = call->request->getHttpBody(call->path);
    auto urlRequest = call->request->prepareRequest(url, body, call->method, transport_.requestTimeout);
    if (!urlRequest) {
        call->completion(ZoltResults(ZoltResults::CustomError::failedToCreateRequest));
        trace::write(transport_.logLevel, kavlo::log::kError, "Device activity extension request failure");
        return;
    }
    // The time-out runs on the session's clock, so a test clock fires it. It is armed before the
    // request leaves, so a clock moved once the server has the request always finds it; it runs
    // on the call's strand, after this step has stored the task.
    std::weak_ptr<Call> weak = call;
    call->timer = transport_.clock->callAfter(transport_.requestTimeout, call->strand, [weak] {
        auto c = weak.lock();
        if (!c || !c->task) return;
        c->timedOut = true;
        c->task->cancel();
    });
    auto self = shared_from_this();
    call->task =
        transport_.urlSession->start(std::move(*urlRequest), call->strand,
                                     [self, call](std::optional<kavlo::URLResponse> response, kavlo::OptError error) {
                                         if (call->timer) call->timer->cancel();
                                         call->timer.reset();
                                         if (call->timedOut && error && error->code == kavlo::urlerror::kCancelled)
                                             error = timedOutError(call->url);
                                         self->handleAnswer(call, std::move(response), std::move(error));
                                     });
}

void ZoltSession::handleAnswer(const std::shared_ptr<Call>& call, std::optional<kavlo::URLResponse> response,
                               kavlo::OptError error) {
    KAVLO_ASSERT_ON(call->strand);
    const ZoltResponse zoltResponse(response);
    const bool activity = isDeviceActivityPath(call->path);
    const std::string path = call->path.value_or("");
    const unsigned mask = transport_.logLevel;
    const bool tracing = trace::enabled(mask, kavlo::log::kDebug);
    if (tracing) {
        if (response) traceText("Response check " + zoltResponse.description());
        traceText(std::string(activity ? "Device activity extension " : "") + "\n\n------Response -- " + path +
                  " -------" + call->url);
        traceText(std::string(activity ? "Device activity extension " : "") + "\nResponse HTTP Headers:\n");
        if (response) {
            for (const auto& [name, value] : response->headers.fields())
                traceText(name + trace::headerValue(name, value));
        }
        traceText(std::string(activity ? "Device activity extension" : "") +
                  "\n\nResponse code is : " + std::to_string(zoltResponse.httpStatusCode()));
    }

    std::optional<std::string> data;
    if (response) data = std::move(response->body);
    std::optional<std::string> code;
    if (data) {
        const std::string prefix = activity ? "Device activity extension" : "";
        auto parsed = kavlo::Json::parse(*data);
        if (!parsed) {
            // The parser's text names a position and a reason, never bytes of the answer.
            trace::write(mask, kavlo::log::kDebug, prefix + "Error: " + parsed.error->localizedDescription());
        } else if (!parsed.value.isDictionary()) {
            trace::write(mask, kavlo::log::kDebug, prefix + "Could not cast JSON content as a Dictionary<String, Any>");
        } else {
            if (tracing) {
                traceText(prefix + "\n\nResponse Body:\n");
                traceText(prefix + "\n " + kavlo::Json::serialize(trace::masked(parsed.value), true) + " \n\n\n");
            }
            code = answerStatusCode(parsed.value);
        }
    }

    const bool outside = call->path && Session::isOutsideSession(*call->path);
    if (code == "000" && !outside) {
        kavlo::MutexLock lock(mutex_);
        sessionUpdatedTime_ = transport_.clock->wallNow();
    }
    // A replay answered "100" again completes with that answer: no endless replay.
    if (code == "100" && !call->isPending) {
        bool held = false;
        bool startRefresh = false;
        std::uint64_t generation = 0;
        {
            kavlo::MutexLock lock(mutex_);
            if (!outside) {
                hold(call);
                held = true;
            }
            startRefresh = beginRefreshLocked(&generation);
        }
        if (startRefresh) attemptRelogin(generation);
        // Completed later, once: with the replay's answer or the re-login's failure.
        if (held) return;
    }
    call->completion(ZoltResults(std::move(data), zoltResponse, std::move(error)));
}

void ZoltSession::hold(const std::shared_ptr<Call>& call) {
    // Without a method the URL session sends GET; the held record names it, so it is replayed.
    pendingRequests_.emplace_back(call->url, call->method.value_or(HttpMethod::get), call->request, call->completion);
}

bool ZoltSession::beginRefreshLocked(std::uint64_t* generation) {
    if (refreshInProgress_) return false;
    refreshInProgress_ = true;
    *generation = ++refreshGeneration_;
    return true;
}

void ZoltSession::refreshSession() {
    std::uint64_t generation = 0;
    {
        kavlo::MutexLock lock(mutex_);
        if (!refreshInProgress_) return;
        generation = refreshGeneration_;
    }
    attemptRelogin(generation);
}

void ZoltSession::attemptRelogin(std::uint64_t generation) {
    const auto user = wsUser();
    auto manager = manager_.lock();
    auto configuration = manager ? manager->configuration() : nullptr;
    if (!user || !user->email() || !user->password()) {
        trace::write(transport_.logLevel, kavlo::log::kInfo,
                     "ZoltSession: session lapsed and no credentials to log in again");
        failRefresh(generation, ZoltResults::makeError(ZoltResults::CustomError::loginRequired));
        return;
    }
    // A session that a later set-up replaced logs in no more.
    if (!configuration || configuration->session.get() != this) {
        failRefresh(generation, ZoltResults::makeError(ZoltResults::CustomError::loginRequired));
        return;
    }
    trace::write(transport_.logLevel, kavlo::log::kInfo, "ZoltSession: logging in again");
    std::weak_ptr<ZoltSession> weak = weak_from_this();
    manager->loginWith(configuration, kavlo::Dictionary{{"email", *user->email()}, {"password", *user->password()}},
                       [weak, generation](ZoltResults results, bool succeeded) {
                           if (succeeded) return;  // the login's own handling replayed the queue
                           // The held calls get why the login failed (its transport error, or
                           // loginRequired for a refusal), never the login answer's body as if
                           // it were their own.
                           auto self = weak.lock();
                           if (!self) return;
                           self->failRefresh(generation,
                                             results.error()
                                                 ? *results.error()
                                                 : ZoltResults::makeError(ZoltResults::CustomError::loginRequired));
                       });
}

void ZoltSession::failRefresh(std::uint64_t generation, const kavlo::Error& error) {
    std::vector<WSRequest> held;
    {
        kavlo::MutexLock lock(mutex_);
        if (!refreshInProgress_ || generation != refreshGeneration_) return;
        refreshInProgress_ = false;
        held.swap(pendingRequests_);
    }
    if (held.empty()) return;
    trace::write(transport_.logLevel, kavlo::log::kWarn,
                 "ZoltSession: re-login failed; " + std::to_string(held.size()) + " waiting request(s) fail");
    for (const WSRequest& r : held) r.completionHandler()(ZoltResults(error));
}

void ZoltSession::processPendingOperations() {
    std::vector<WSRequest> held;
    {
        kavlo::MutexLock lock(mutex_);
        refreshInProgress_ = false;
        held.swap(pendingRequests_);
    }
    replay(std::move(held));
}

void ZoltSession::loginSucceeded(std::string token, std::optional<WSUser> user, bool renewAndReplay) {
    std::vector<WSRequest> held;
    {
        kavlo::MutexLock lock(mutex_);
        authToken_ = std::move(token);
        if (user) wsUser_ = std::move(user);
        if (renewAndReplay) {
            sessionUpdatedTime_ = transport_.clock->wallNow();
            refreshInProgress_ = false;
            held.swap(pendingRequests_);
        }
    }
    replay(std::move(held));
}

void ZoltSession::replay(std::vector<WSRequest> held) {
    // Handed back in queue order; each then goes out on a strand of its own.
    for (WSRequest& r : held) {
        if (!r.url()) continue;
        makeRequest(r.url(), r.request(), r.httpMethod(), true, r.completionHandler());
    }
}

}  // namespace zolt
