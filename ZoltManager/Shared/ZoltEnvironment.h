#pragma once

// What the library takes from its host before set-up: the built-in keys (deployment secrets,
// never texts in the code) and the facilities it runs on, each replaceable by tests.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/Error.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/IoContext.h"
#include "platform/net/URLSession.h"
#include "platform/reachability/Reachability.h"

namespace zolt {

// Secrets: never logged.
struct BuiltInSecrets {
    std::string defaultClientKey;          // the client key when set-up names none
    std::string sessionlessToken;          // the sessionless token before set-up
    std::string fallbackSessionlessToken;  // the sessionless token when set-up names none
    std::string loginToken;                // the token of calls made without a session

    // From KAVLO_REST_DEFAULT_CLIENT_KEY, KAVLO_REST_SESSIONLESS_TOKEN,
    // KAVLO_REST_FALLBACK_SESSIONLESS_TOKEN and KAVLO_REST_LOGIN_TOKEN; an absent one is empty.
    static BuiltInSecrets fromDeployment(const kavlo::Deployment& deployment);
    // An error naming every one of the four that is missing; none when all are set.
    static kavlo::OptError require(const kavlo::Deployment& deployment);
};

struct ZoltEnvironment {
    BuiltInSecrets secrets;
    kavlo::ClockPtr clock;                          // null: the system clock
    std::shared_ptr<kavlo::URLSession> urlSession;  // null: the process's shared session
    // The monitor for the base URL's host; null: the system's route check.
    std::function<kavlo::ReachabilityPtr(const std::string& host)> reachabilityForHost;
    // Where the dispatch steps and the answers (and so the completions) run, one strand per
    // attempt; null: the library's own pool.
    kavlo::IoContextPtr pool;
    // Seconds a request may take in all, counted on `clock`.
    double requestTimeout = 60;

    static ZoltEnvironment fromDeployment(const kavlo::Deployment& deployment);
};

}  // namespace zolt
