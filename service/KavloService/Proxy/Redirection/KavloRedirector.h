#pragma once

// The traffic redirector: the one object that brings the mapped users' web traffic to the local
// listeners (60080 plain, 60443 TLS). The service tells it which users and ports to redirect and
// which processes and destinations to leave alone; it reports a status and checks itself from
// the scheduler. Two back ends implement it: KavloPacketFilter (nftables, the default on Linux)
// and KavloDriver (the kernel-extension control socket, KAVLO_REDIRECTOR=kext).
//
// List changes are fire-and-forget: each call records the list and returns at once; the back
// end rebuilds on its own serial queue ("driverQueue"), reading the latest lists when the rebuild
// runs, so several changes in a row cost one rebuild and the last one always wins.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class Deployment;

// One entry of a redirector list.
//  - redirected users: `uid` is the user id, `originalPort` the port asked for (80, 443 or an
//    extra port), `newPort` the listener port (60080 or 60443);
//  - exempt processes: `uid` is a process id, both ports -1;
//  - exempt destinations: `uid` is an IPv4 address as a number whose most significant byte is
//    the first octet, both ports -1.
struct InterceptData {
    std::int64_t uid = 0;
    std::int64_t originalPort = -1;
    std::int64_t newPort = -1;

    friend bool operator==(const InterceptData&, const InterceptData&) = default;
};
using InterceptDataList = std::vector<InterceptData>;

// An IPv6 address in network byte order.
using IPv6Address = std::array<std::uint8_t, 16>;

// What `status` reports. `lastError` 0 means the redirector works; otherwise the back end's code
// (KavloDriver::ErrorCode). `version` is "major.minor.patch" of the redirecting component.
struct KavloDriverStatus {
    std::int64_t lastError = 0;
    std::optional<std::string> version;
};

// Told when the kernel-extension back end becomes reachable or unreachable (transitions only).
// The packet-filter back end never calls it.
class KavloDriverDelegate {
public:
    virtual ~KavloDriverDelegate() = default;
    virtual void driverDidBecomeReachable() = 0;
    virtual void driverDidBecomeUnreachable() = 0;
};

class KavloRedirector : public SyncProtocol {
public:
    using StatusCompletion = std::function<void(std::optional<KavloDriverStatus>)>;

    ~KavloRedirector() override = default;

    // None, or a status with `lastError` 0: the redirector works. Blocks while the back end
    // asks its component (the kernel-extension back end starts a child and talks to its
    // socket): never call it on an I/O strand or on "driverQueue" itself; use statusAsync there.
    virtual std::optional<KavloDriverStatus> status() = 0;
    // The same, answered once on the redirector's own queue ("driverQueue").
    virtual void statusAsync(StatusCompletion completion) = 0;

    // Afterwards exactly the listed (user, port) pairs are redirected; replaces the previous
    // list. An empty list redirects nobody (captive portal, device deleted).
    virtual void interceptUsersWithInterceptDataList(InterceptDataList list) = 0;
    // Connections of these processes are not redirected, where the back end can tell them apart.
    virtual void exemptPIDsWithInterceptDataList(InterceptDataList list) = 0;
    // Connections to these IPv4 addresses are not redirected; replaces the previous list.
    virtual void exemptDestinationIPsWithInterceptDataList(InterceptDataList list) = 0;
    // The same for IPv6 destinations (the filter host's AAAA addresses); replaces the previous
    // IPv6 list. A back end that redirects IPv4 only ignores it.
    virtual void exemptDestinationIPv6Addresses(std::vector<IPv6Address> addresses) = 0;

    // Waits until every list change made before the call has been applied (tests, shutdown).
    // Not on "driverQueue".
    virtual void waitUntilIdle() = 0;

    // Redirects nobody from now on, whatever list comes later (uninstall, a stop that is not a
    // restart). A crash never gets here, so the rules stay and filtering fails closed.
    virtual void retire() { interceptUsersWithInterceptDataList({}); }
};

using KavloRedirectorPtr = std::shared_ptr<KavloRedirector>;

// What the factory hands the chosen back end; each default is the real system's.
struct RedirectorEnvironment {
    // The kernel-extension back end's delegate (the service, which outlives it); may be null.
    KavloDriverDelegate* delegate = nullptr;
    // Where delegate calls are made. Default: MainQueue::shared().
    ExecutorPtr delegateQueue;
    // Times `lastSyncTime` and the self-check interval. Default: Clock::system().
    ClockPtr clock;
};

// Chooses the back end by KAVLO_REDIRECTOR: "pf" (default) gives a KavloPacketFilter running the
// nft program of KAVLO_NFT, "kext" a KavloDriver on the control socket of KAVLO_KEXT_SOCKET with
// the secret KAVLO_KEXT_CONSTANT. Null, with `error` set and logged, when the chosen back end
// cannot be made (the kernel-extension constant is missing).
KavloRedirectorPtr makeRedirector(const Deployment& deployment, RedirectorEnvironment environment = {},
                                  OptError* error = nullptr);

}  // namespace kavlo
