#pragma once

// The packet-filter back end of the traffic redirector: one nftables table `inet kavlo`,
// replaced whole in one nft transaction at every list change (no moment without redirection, no
// other table touched).
//
//  - chain nat_output (nat, output): exempt destinations return first (loopback, the private
//    ranges, ::1, fe80::/10, fc00::/7, then the listed exemptions: the filter server's
//    addresses), then each (port asked for -> listener port) pair of the mapped users is
//    redirected; redirect from the output hook goes to 127.0.0.1 for IPv4 and ::1 for IPv6;
//  - chain filter_output (filter, output): the same exemptions, then the mapped users' UDP 443
//    is rejected, so browsers cannot move to QUIC around the filter.
//
// Only listed user ids are matched, never uid 0: the service runs as root and is never
// redirected. Rules are built from integers and parsed addresses only.
//
// Rebuilds run on "driverQueue", coalesced: a change records the list and returns; the rebuild
// reads the latest lists when it runs. The self-check (sync, every 600 s, and within moments of
// any change to the ruleset, seen through a netlink watch) reloads the same ruleset the last
// change loaded when the table or its rules are gone.
//
// When a user becomes redirected on a port (mapped, a portal left, the table restored after a
// flush) or an exemption goes, the user's established connections that the new rules would
// have caught are closed (sock_diag SOCK_DESTROY), so nothing opened before stays unfiltered.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/peer/ConnectionCloser.h"
#include "platform/redirect/PacketFilter.h"
#include "platform/redirect/RulesetWatch.h"
#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"

namespace kavlo {

struct KavloPacketFilterOptions {
    // Closes the picked established connections; default: sock_diag in the filter's namespace.
    std::function<ConnectionCloseResult(const TcpConnectionFilter&)> closer;
    // Watch the ruleset for changes made by others (off: only the 600 s self-check).
    bool watchRuleset = true;
};

class KavloPacketFilter : public KavloRedirector, public std::enable_shared_from_this<KavloPacketFilter> {
public:
    static constexpr const char* kTableFamily = "inet";
    static constexpr const char* kTableName = "kavlo";
    static constexpr double kSyncInterval = 600;
    // `status` while the last load failed (nft missing, or it refused the ruleset).
    static constexpr std::int64_t kLoadFailed = 9;

    static std::shared_ptr<KavloPacketFilter> create(std::shared_ptr<PacketFilter> filter, ClockPtr clock = nullptr,
                                                     KavloPacketFilterOptions options = {});
    ~KavloPacketFilter() override;
    KavloPacketFilter(const KavloPacketFilter&) = delete;
    KavloPacketFilter& operator=(const KavloPacketFilter&) = delete;

    // The lines between the table's braces for these lists; none when no valid user entry is
    // left (nobody to redirect: the table is deleted). Entries with uid 0, a uid outside
    // 1..4294967294 or a port outside 1..65535 are skipped; exempt IPv4 entries outside 32 bits
    // too. Port pairs keep the order of their first appearance (the first matching redirect
    // wins); user ids and addresses are sorted and named once.
    static std::optional<std::string> buildTableBody(const InterceptDataList& users, const InterceptDataList& exemptIPs,
                                                     const std::vector<IPv6Address>& exemptIPv6);
    // The whole nft transaction for these lists: replace the table, or delete it.
    static std::string buildScript(const InterceptDataList& users, const InterceptDataList& exemptIPs,
                                   const std::vector<IPv6Address>& exemptIPv6);

    // KavloRedirector
    std::optional<KavloDriverStatus> status() override;
    void statusAsync(StatusCompletion completion) override;
    void interceptUsersWithInterceptDataList(InterceptDataList list) override;
    void exemptPIDsWithInterceptDataList(InterceptDataList list) override;
    void exemptDestinationIPsWithInterceptDataList(InterceptDataList list) override;
    void exemptDestinationIPv6Addresses(std::vector<IPv6Address> addresses) override;
    void waitUntilIdle() override;
    void retire() override;

    // SyncProtocol: the self-check.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // The transaction text the last rebuild loaded (or tried to); none while nobody is
    // redirected.
    std::optional<std::string> loadedScript() const;
    // Time of the last successful nft run or self-check.
    AbsoluteTime lastSyncTime() const { return lastSyncTime_.load(); }
    // Number of rebuilds run so far (each is one nft transaction).
    std::uint64_t rebuildCount() const { return rebuildCount_.load(); }
    // Established connections closed so far because their user became redirected.
    std::uint64_t closedConnectionCount() const { return closedConnections_.load(); }
    bool watchingRuleset() const { return watch_ != nullptr; }

private:
    KavloPacketFilter(std::shared_ptr<PacketFilter> filter, ClockPtr clock, KavloPacketFilterOptions options);

    // What a loaded table redirects and leaves alone, for telling what a new one adds.
    struct Applied {
        std::set<std::pair<std::int64_t, std::int64_t>> userPorts;  // (uid, port asked for)
        std::set<std::uint32_t> exemptIPv4;
        std::set<IPv6Address> exemptIPv6;
    };
    static Applied appliedFrom(const InterceptDataList& users, const InterceptDataList& exemptIPs,
                               const std::vector<IPv6Address>& exemptIPv6);

    void scheduleRebuild();
    void rebuild();                              // on taskQueue_
    void selfCheck();                            // on taskQueue_
    bool loadScript(const std::string& script);  // on taskQueue_; true when nft took it
    // Closes what `now` catches and `before` did not (on taskQueue_).
    void closeNewlyRedirected(const Applied& before, const Applied& now);
    void rulesetChanged();  // any thread

    std::shared_ptr<PacketFilter> filter_;
    ClockPtr clock_;
    KavloPacketFilterOptions options_;
    DispatchQueuePtr taskQueue_;
    // taskQueue_ only: what the table in place holds, and what the last script built holds.
    Applied applied_;
    Applied scriptApplied_;
    std::unique_ptr<RulesetWatch> watch_;

    mutable Mutex mutex_;
    InterceptDataList users_ GUARDED_BY(mutex_);
    InterceptDataList exemptIPs_ GUARDED_BY(mutex_);
    std::vector<IPv6Address> exemptIPv6_ GUARDED_BY(mutex_);
    bool rebuildPending_ GUARDED_BY(mutex_) = false;
    std::optional<std::string> loadedScript_ GUARDED_BY(mutex_);
    // What the table must hold for the self-check to count it intact.
    std::vector<std::string> expectedRules_ GUARDED_BY(mutex_);
    RequestUpdateBlock syncUpdate_ GUARDED_BY(mutex_);

    std::atomic<double> lastSyncTime_{0};
    std::atomic<std::int64_t> lastError_{0};
    std::atomic<std::uint64_t> rebuildCount_{0};
    std::atomic<std::uint64_t> closedConnections_{0};
    std::atomic<bool> retired_{false};
    std::atomic<bool> checkPending_{false};
};

}  // namespace kavlo
