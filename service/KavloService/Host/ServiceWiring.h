#pragma once

// What ties the service's components to the traffic: the three local listeners (plain and TLS
// filtering, control) with their configurations and responder contexts, and the lists the
// traffic redirector is given (which users and ports are redirected, which processes and
// destinations are left alone). The composition root calls these; they hold no state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"

namespace kavlo {

class Deployment;
class HTTPServer;
class KavloAppControlList;
class KavloBGAppFilterCache;
class KavloUser;
class SSLConnectionManager;

class ServiceWiring {
public:
    static constexpr std::int64_t kPlainPort = 60080;
    static constexpr std::int64_t kTLSPort = 60443;
    static constexpr std::int64_t kControlPort = 60440;
    static constexpr std::int64_t kHTTPPort = 80;
    static constexpr std::int64_t kHTTPSPort = 443;

    struct Listeners {
        // Null when the filter responder's context could not be made (no filter server
        // protocol): those two listeners are then left out.
        HTTPConfigurationPtr plain;
        HTTPConfigurationPtr tls;
        HTTPConfigurationPtr control;
    };

    struct FilteringParts {
        HTTPResponseContextPtr filterContext;  // shared by both filtering listeners
        std::shared_ptr<KavloAppControlList> appControlList;
        std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache;
        std::shared_ptr<SSLConnectionManager> sslManager;
    };

    // How the descriptors of a soft limit are shared out (see descriptorShares).
    struct DescriptorShares {
        std::int64_t limit = 0;
        std::int64_t controlReserve = 0;  // left to the control port
        int ceiling = 0;                  // the filtering listeners accept below this descriptor
        std::size_t perUid = 0;           // on each filtering listener
        std::size_t controlPerUid = 0;
    };
    // The shares of `limit` descriptors. A filtered connection may hold a second descriptor (its
    // way out), so the filtering listeners accept below (limit - reserve) / 2, at least 16. The
    // reserve (KAVLO_CONTROL_FD_RESERVE) is at most a quarter of the limit. One user's
    // connections on both filtering listeners, each with its way out, take at most a quarter of
    // what lies below the ceiling (a cap per listener of ceiling / 16): the rest is for the
    // service's own descriptors, the other users and connections not yet identified; on the
    // control port, a quarter of the reserve (at least 16). KAVLO_MAX_CONNECTIONS_PER_UID and
    // KAVLO_MAX_CONTROL_CONNECTIONS_PER_UID (0: no cap) above that are lowered, an explicit
    // setting with a log line.
    static DescriptorShares descriptorShares(const Deployment& deployment, std::int64_t limit);

    // The three configurations: 60080 (peer identified, plain), 60443 (peer identified, TLS
    // decided by the TLS manager), 60440 (the control responder; only the peer's user is looked
    // up, no TLS). Each takes the deployment's header limits, read time-outs and back end, a
    // per-user connection cap (KAVLO_MAX_CONNECTIONS_PER_UID, the control port's
    // KAVLO_MAX_CONTROL_CONNECTIONS_PER_UID) and `clock` for its time-outs; the filtering two
    // leave KAVLO_CONTROL_FD_RESERVE descriptors to the control port. Caps and reserve follow
    // the process's descriptor limit (descriptorShares), which is logged.
    static Listeners listenerConfigurations(const FilteringParts& filtering, HTTPUIResponseContextPtr controlContext,
                                            const Deployment& deployment, ClockPtr clock);
    // Registers them, in the order 60080, 60443, 60440, on the loopback interface (IPv4 and
    // IPv6). A refusal is logged; nothing is bound before the server starts.
    static void registerListeners(HTTPServer& server, const Listeners& listeners);

    // The intercept list: for each mapped user (in the mapping's key order) whose profile does
    // not exempt the current public address, 80 -> 60080, 443 -> 60443 and each extra port ->
    // 60080. A user with no profile any more is still redirected. `publicIP` is the computer's
    // current public address (KavloConnection::publicIP), none while unknown.
    static InterceptDataList interceptList(const KavloUser& user, const std::optional<std::string>& publicIP,
                                           const std::vector<int>& extraPorts);
    // The service's own process, both ports -1.
    static InterceptDataList exemptProcessList(std::int64_t pid);

    struct ExemptDestinations {
        InterceptDataList ipv4;  // each address first octet most significant, both ports -1
        std::vector<IPv6Address> ipv6;
    };
    // The filter server's addresses from the system resolver, in its order, duplicates kept.
    // Blocks on the resolver: never on an I/O strand. None when the address has no host or the
    // name does not resolve.
    static std::optional<ExemptDestinations> exemptDestinations(const std::string& filterURL);
};

}  // namespace kavlo
