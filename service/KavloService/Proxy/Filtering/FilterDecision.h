#pragma once

// Where one request of a filtering listener goes, decided from values alone: the request's facts,
// the account as its view shows it, the caches and the connectivity state. HTTPFilterResponse
// carries the decision out; the decision itself opens nothing and waits for nothing.
//
// The order (the first rule that applies ends it):
//   1. a tunnelled request is relayed as bytes;
//   2. no account: page 1;
//   3. rejected credentials (sync error 104), or a sync failing for 48 hours: page 5;
//   4. an inactive device: page 7;
//   5. a local user without a child profile: page 0;
//   6. an IPv4 literal not in its plain spelling ("010.1.2.3"): page 1;
//   7. direct access for: an exempt application, an exempt public network, a captive portal,
//      an intranet IPv4 literal, a cached direct-access rule;
//   8. otherwise the filter server.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"

namespace kavlo {

class AccountView;

struct FilterRequestFacts {
    bool tunneled = false;
    std::int64_t uid = 0;
    std::optional<std::string> host;         // the request URL's host
    std::optional<std::string> processName;  // the application identity; none when not found
};

// Asked in the decision's order, each only when the rules before it did not decide.
struct FilterCaches {
    std::function<bool(const std::string& appIdentifier)> exemptsApp;  // null: no application list
    std::function<bool()> hasDirectAccessRule;                         // null: no cache
};

struct FilterConnectivity {
    std::optional<std::string> publicIP;
    bool inCaptivePortal = false;
};

struct FilterDecision {
    enum class Route { kTunnel, kErrorPage, kDirect, kFilterServer };
    enum class Reason {
        kNone,
        kNoAccount,
        kCredentialsRejected,
        kSyncFailingTooLong,
        kDeviceInactive,
        kNoChildProfile,
        kAmbiguousIPv4Literal,
        kExemptApp,
        kExemptNetwork,
        kCaptivePortal,
        kIntranetAddress,
        kDirectAccessRule,
    };
    Route route = Route::kFilterServer;
    Reason reason = Reason::kNone;
    std::int32_t errorPage = -1;  // for kErrorPage: an ErrorPages code

    bool operator==(const FilterDecision&) const = default;
};

inline constexpr double kSyncFailureLimit = 172800;  // seconds of failing sync: page 5
inline constexpr std::int64_t kCredentialsRejectedCode = 104;
inline constexpr std::int32_t kDeviceInactive = 2;

FilterDecision decideFilterRoute(const FilterRequestFacts& request, const AccountView* account,
                                 const FilterCaches& caches, const FilterConnectivity& connectivity, AbsoluteTime now);

// A whole dotted-quad IPv4 literal (four decimal numbers 0...255, nothing else) in
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isIntranetAddress(const std::optional<std::string>& host);

const char* filterReasonName(FilterDecision::Reason reason);

}  // namespace kavlo
