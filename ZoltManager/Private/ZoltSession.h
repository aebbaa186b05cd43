#pragma once

// The REST login session and the one road every request takes. It keeps the session token, the
// credentials of the last successful login and the time the session last proved alive; for
// each request it decides whether it goes now or waits for a new login. Waiting requests are
// held in a queue while the session logs in again with the remembered credentials, and are
// replayed, in queue order, when that login succeeds.
//
// Every completion is called exactly once: a request answered "100" (the server's session has
// ended) is held and completes with its replay's answer, or with the re-login's failure; a
// replay answered "100" again completes with that answer. A re-login that fails, or cannot
// start for want of credentials, fails every held request, so none waits for ever.
//
// Threads: makeRequest's network check runs on the caller's thread (the no-network completion
// too); the dispatch step and the answer of each attempt run on a strand of their own, so
// answers to different requests are handled at the same time. The mutable fields are guarded
// by one mutex; completions, the re-login and replays are started after it is released.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZoltManager/Models/WSRequest.h"
#include "ZoltManager/Models/WSUser.h"
#include "ZoltManager/Models/ZoltResults.h"
#include "ZoltManager/Private/Reachability.h"
#include "ZoltManager/Shared/HttpMethod.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/IoContext.h"
#include "platform/net/URLSession.h"

namespace zolt {

class ZoltManager;
class ZoltRequest;

class ZoltSession : public std::enable_shared_from_this<ZoltSession> {
public:
    struct Transport {
        kavlo::ClockPtr clock;
        std::shared_ptr<kavlo::URLSession> urlSession;
        std::shared_ptr<Reachability> reachability;
        kavlo::IoContextPtr pool;
        double requestTimeout = 60;
        unsigned logLevel = 0;
    };

    // With a base path the session starts with an empty WSUser; without one it has neither.
    // `manager` is the manager whose login the re-login calls.
    ZoltSession(std::weak_ptr<ZoltManager> manager, std::optional<std::string> basePath, Transport transport);
    ~ZoltSession();
    ZoltSession(const ZoltSession&) = delete;
    ZoltSession& operator=(const ZoltSession&) = delete;

    std::shared_ptr<ZoltManager> zoltClient() const { return manager_.lock(); }
    // Unix seconds.
    double sessionUpdatedTime() const;
    void setSessionUpdatedTime(double t);
    // Requests held for a new login.
    std::size_t pendingCount() const;
    bool refreshInProgress() const;
    std::optional<WSUser> wsUser() const;
    void setWsUser(std::optional<WSUser> user);
    std::optional<std::string> authToken() const;
    void setAuthToken(std::optional<std::string> token);
    const std::optional<std::string>& basePath() const { return basePath_; }
    const Transport& transport() const { return transport_; }

    // Forgets token and credentials and ends a re-login; held requests fail with loginRequired.
    // The session's time and base path stay.
    void reset();

    // Returns at once. No URL or no request: completes with failedToCreateRequest; no network:
    // completes with noInternetConnection on this thread before returning; otherwise the
    // request is sent or held, and the completion is called once, later, from a strand.
    void makeRequest(std::optional<std::string> url, std::shared_ptr<ZoltRequest> request,
                     std::optional<HttpMethod> httpMethod, bool isPendingRequest, ZoltCompletion completion);

    // True while fewer than 14 × 60 whole seconds have passed since the session's time (both
    // cut to whole seconds).
    bool checkIfSessionValid() const;
    // Logs in again with the remembered credentials for the re-login under way; without them the
    // re-login ends at once and the held requests fail with loginRequired.
    void refreshSession();
    // Ends the re-login and replays every held request, in queue order, with the current token.
    void processPendingOperations();

    // A login or sign-up answered with a token, applied as one step: the token, the credentials
    // when given, and for a login the renewal, the end of the re-login and the replay.
    void loginSucceeded(std::string token, std::optional<WSUser> user, bool renewAndReplay);

    // The URL's text after the base path (up to a further occurrence); none when the URL does not
    // hold the base path.
    std::optional<std::string> apiPath(const std::string& url) const;

private:
    struct Call;

    void dispatch(const std::shared_ptr<Call>& call);
    void processRequest(const std::shared_ptr<Call>& call);
    void handleAnswer(const std::shared_ptr<Call>& call, std::optional<kavlo::URLResponse> response,
                      kavlo::OptError error);
    // Under the lock: queues the call for replay.
    void hold(const std::shared_ptr<Call>& call) REQUIRES(mutex_);
    // Under the lock: starts a re-login unless one is under way; true (with its number) when it
    // did.
    bool beginRefreshLocked(std::uint64_t* generation) REQUIRES(mutex_);
    void attemptRelogin(std::uint64_t generation);
    // Ends re-login `generation` (if it is still the one under way) and fails what it held with
    // `error` alone.
    void failRefresh(std::uint64_t generation, const kavlo::Error& error);
    void replay(std::vector<WSRequest> held);
    bool validLocked() const REQUIRES(mutex_);
    void traceText(std::string_view text) const;

    const std::weak_ptr<ZoltManager> manager_;
    const std::optional<std::string> basePath_;
    const Transport transport_;

    mutable kavlo::Mutex mutex_;
    double sessionUpdatedTime_ GUARDED_BY(mutex_);
    std::vector<WSRequest> pendingRequests_ GUARDED_BY(mutex_);
    bool refreshInProgress_ GUARDED_BY(mutex_) = false;
    std::uint64_t refreshGeneration_ GUARDED_BY(mutex_) = 0;
    std::optional<WSUser> wsUser_ GUARDED_BY(mutex_);
    std::optional<std::string> authToken_ GUARDED_BY(mutex_);
};

}  // namespace zolt
