#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "platform/log/Log.h"

namespace kavlo {

namespace {

constexpr std::int64_t kMaxUid = 4294967294;  // (uid_t)-1 means "no user"

// Always left alone, whatever the lists say.
constexpr const char* kExemptIPv4Line = "ip daddr { 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 } return";
constexpr const char* kExemptIPv6Line = "ip6 daddr { ::1, fe80::/10, fc00::/7 } return";

bool validPort(std::int64_t p) { return p >= 1 && p <= 65535; }

std::string dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           "." + std::to_string(a & 0xff);
}

std::string ipv6Text(const IPv6Address& a) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return text;
}

template <class Container, class Format>
std::string joined(const Container& items, Format format) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += format(item);
    }
    return out;
}

struct Rules {
    std::string body;
    std::vector<std::string> markers;  // rule texts the listing must show
};

std::optional<Rules> buildRules(const InterceptDataList& users, const InterceptDataList& exemptIPs,
                                const std::vector<IPv6Address>& exemptIPv6) {
    // Port pairs in order of first appearance, each with its users.
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::set<std::int64_t>>> pairs;
    std::set<std::int64_t> allUsers;
    for (const auto& e : users) {
        if (e.uid < 1 || e.uid > kMaxUid || !validPort(e.originalPort) || !validPort(e.newPort)) {
            log::warn("PF: skipping redirect entry uid ", e.uid, " port ", e.originalPort, " -> ", e.newPort);
            continue;
        }
        auto key = std::make_pair(e.originalPort, e.newPort);
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        if (it == pairs.end()) {
            pairs.push_back({key, {}});
            it = pairs.end() - 1;
        }
        it->second.insert(e.uid);
        allUsers.insert(e.uid);
    }
    if (allUsers.empty()) return std::nullopt;

    std::set<std::uint32_t> v4;
    for (const auto& e : exemptIPs) {
        if (e.uid < 0 || e.uid > 0xffffffffLL) {
            log::warn("PF: skipping exempt address ", e.uid);
            continue;
        }
        v4.insert(static_cast<std::uint32_t>(e.uid));
    }
    std::set<IPv6Address> v6(exemptIPv6.begin(), exemptIPv6.end());

    std::string exemptions;
    exemptions += "\t\t" + std::string(kExemptIPv4Line) + "\n";
    exemptions += "\t\t" + std::string(kExemptIPv6Line) + "\n";
    if (!v4.empty()) exemptions += "\t\tip daddr { " + joined(v4, dotted) + " } return\n";
    if (!v6.empty()) exemptions += "\t\tip6 daddr { " + joined(v6, ipv6Text) + " } return\n";

    auto number = [](std::int64_t n) { return std::to_string(n); };
    Rules rules;
    std::string& b = rules.body;
    b += "\tchain nat_output {\n";
    b += "\t\ttype nat hook output priority -100; policy accept;\n";
    b += exemptions;
    for (const auto& [pair, uids] : pairs) {
        std::string rule = "tcp dport " + number(pair.first) + " redirect to :" + number(pair.second);
        b += "\t\tmeta skuid { " + joined(uids, number) + " } " + rule + "\n";
        rules.markers.push_back(rule);
    }
    b += "\t}\n";
    b += "\tchain filter_output {\n";
    b += "\t\ttype filter hook output priority 0; policy accept;\n";
    b += exemptions;
    std::string reject = "udp dport 443 reject";
    b += "\t\tmeta skuid { " + joined(allUsers, number) + " } " + reject + "\n";
    rules.markers.push_back(reject);
    b += "\t}\n";
    return rules;
}

}  // namespace

// The destinations every table leaves alone, as the exemption lines above name them.
bool alwaysExempt(const TcpEndpoint& destination) {
    const auto& a = destination.addr;
    if (destination.family == AF_INET) {
        return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
    }
    static const IPv6Address kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    IPv6Address v6;
    std::copy(a.begin(), a.end(), v6.begin());
    return v6 == kLoopback || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] & 0xfe) == 0xfc;
}

std::shared_ptr<KavloPacketFilter> KavloPacketFilter::create(std::shared_ptr<PacketFilter> filter, ClockPtr clock,
                                                             KavloPacketFilterOptions options) {
    std::shared_ptr<KavloPacketFilter> self(
        new KavloPacketFilter(std::move(filter), std::move(clock), std::move(options)));
    if (self->options_.watchRuleset) {
        std::weak_ptr<KavloPacketFilter> weak = self;
        OptError error;
        self->watch_ = RulesetWatch::start(
            [weak] {
                if (auto me = weak.lock()) me->rulesetChanged();
            },
            self->filter_->options().networkNamespaceFd, &error);
        if (!self->watch_) log::warn("PF: ", error->localizedDescription(), "; the rules are checked every 600 s");
    }
    return self;
}

KavloPacketFilter::KavloPacketFilter(std::shared_ptr<PacketFilter> filter, ClockPtr clock,
                                     KavloPacketFilterOptions options)
    : filter_(filter ? std::move(filter) : std::make_shared<PacketFilter>()),
      clock_(clock ? std::move(clock) : Clock::system()),
      options_(std::move(options)),
      taskQueue_(DispatchQueue::create("driverQueue")) {
    if (!options_.closer) {
        const int netns = filter_->options().networkNamespaceFd;
        options_.closer = [netns](const TcpConnectionFilter& pick) { return closeTcpConnections(pick, netns); };
    }
}

KavloPacketFilter::~KavloPacketFilter() {
    // The watch first: its calls post to the queue.
    watch_.reset();
    // Queued rebuilds find the object gone and do nothing.
    taskQueue_->shutdown();
}

KavloPacketFilter::Applied KavloPacketFilter::appliedFrom(const InterceptDataList& users,
                                                          const InterceptDataList& exemptIPs,
                                                          const std::vector<IPv6Address>& exemptIPv6) {
    Applied a;
    for (const auto& e : users) {
        if (e.uid >= 1 && e.uid <= kMaxUid && validPort(e.originalPort) && validPort(e.newPort)) {
            a.userPorts.insert({e.uid, e.originalPort});
        }
    }
    if (a.userPorts.empty()) return a;  // no table: nothing is exempted either
    for (const auto& e : exemptIPs) {
        if (e.uid >= 0 && e.uid <= 0xffffffffLL) a.exemptIPv4.insert(static_cast<std::uint32_t>(e.uid));
    }
    a.exemptIPv6.insert(exemptIPv6.begin(), exemptIPv6.end());
    return a;
}

void KavloPacketFilter::closeNewlyRedirected(const Applied& before, const Applied& now) {
    auto exemptIn = [](const Applied& a, const TcpEndpoint& destination) {
        if (destination.family == AF_INET) return a.exemptIPv4.count(destination.ipv4Number()) > 0;
        IPv6Address v6;
        std::copy(destination.addr.begin(), destination.addr.end(), v6.begin());
        return a.exemptIPv6.count(v6) > 0;
    };
    auto caughtBy = [&](const Applied& a, const TcpConnection& c) {
        return a.userPorts.count({static_cast<std::int64_t>(c.uid), c.remote.port}) > 0 && !alwaysExempt(c.remote) &&
               !exemptIn(a, c.remote);
    };
    bool anyNew = false;
    for (const auto& pair : now.userPorts) anyNew = anyNew || before.userPorts.count(pair) == 0;
    for (auto v4 : before.exemptIPv4) anyNew = anyNew || now.exemptIPv4.count(v4) == 0;
    for (const auto& v6 : before.exemptIPv6) anyNew = anyNew || now.exemptIPv6.count(v6) == 0;
    if (!anyNew) return;
    ConnectionCloseResult result =
        options_.closer([&](const TcpConnection& c) { return caughtBy(now, c) && !caughtBy(before, c); });
    closedConnections_.fetch_add(result.closed);
    if (result.closed > 0) log::info("PF: closed ", result.closed, " connection(s) opened before their redirect");
    if (result.error) log::error("PF: open connections not closed: ", result.error->localizedDescription());
}

void KavloPacketFilter::retire() {
    retired_.store(true);
    scheduleRebuild();
}

void KavloPacketFilter::rulesetChanged() {
    if (checkPending_.exchange(true)) return;  // one check reads every change before it
    std::weak_ptr<KavloPacketFilter> weak = weak_from_this();
    taskQueue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->checkPending_.store(false);
        self->selfCheck();
    });
}

std::optional<std::string> KavloPacketFilter::buildTableBody(const InterceptDataList& users,
                                                             const InterceptDataList& exemptIPs,
                                                             const std::vector<IPv6Address>& exemptIPv6) {
    auto rules = buildRules(users, exemptIPs, exemptIPv6);
    if (!rules) return std::nullopt;
    return std::move(rules->body);
}

std::string KavloPacketFilter::buildScript(const InterceptDataList& users, const InterceptDataList& exemptIPs,
                                           const std::vector<IPv6Address>& exemptIPv6) {
    auto body = buildTableBody(users, exemptIPs, exemptIPv6);
    if (!body) return PacketFilter::deleteTableScript(kTableFamily, kTableName);
    return PacketFilter::replaceTableScript(kTableFamily, kTableName, *body);
}

std::optional<KavloDriverStatus> KavloPacketFilter::status() {
    std::int64_t error = lastError_.load();
    if (error == 0) return std::nullopt;
    KavloDriverStatus s;
    s.lastError = error;
    return s;
}

void KavloPacketFilter::statusAsync(StatusCompletion completion) {
    std::weak_ptr<KavloPacketFilter> weak = weak_from_this();
    taskQueue_->post([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        completion(self ? self->status() : std::nullopt);
    });
}

void KavloPacketFilter::interceptUsersWithInterceptDataList(InterceptDataList list) {
    {
        MutexLock lock(mutex_);
        users_ = std::move(list);
    }
    scheduleRebuild();
}

void KavloPacketFilter::exemptPIDsWithInterceptDataList(InterceptDataList list) {
    // Rules match user ids, not processes; the service is root and never matched anyway.
    log::verbose("PF: exempt PIDs: ", list.size());
}

void KavloPacketFilter::exemptDestinationIPsWithInterceptDataList(InterceptDataList list) {
    {
        MutexLock lock(mutex_);
        exemptIPs_ = std::move(list);
    }
    scheduleRebuild();
}

void KavloPacketFilter::exemptDestinationIPv6Addresses(std::vector<IPv6Address> addresses) {
    {
        MutexLock lock(mutex_);
        exemptIPv6_ = std::move(addresses);
    }
    scheduleRebuild();
}

void KavloPacketFilter::scheduleRebuild() {
    {
        MutexLock lock(mutex_);
        if (rebuildPending_) return;  // the queued rebuild will read this change too
        rebuildPending_ = true;
    }
    std::weak_ptr<KavloPacketFilter> weak = weak_from_this();
    taskQueue_->post([weak] {
        if (auto self = weak.lock()) self->rebuild();
    });
}

void KavloPacketFilter::waitUntilIdle() {
    taskQueue_->sync([] {});
}

void KavloPacketFilter::rebuild() {
    InterceptDataList users, exemptIPs;
    std::vector<IPv6Address> exemptIPv6;
    {
        MutexLock lock(mutex_);
        rebuildPending_ = false;
        if (!retired_.load()) users = users_;
        exemptIPs = exemptIPs_;
        exemptIPv6 = exemptIPv6_;
    }
    auto rules = buildRules(users, exemptIPs, exemptIPv6);
    std::string script;
    if (rules) {
        script = PacketFilter::replaceTableScript(kTableFamily, kTableName, rules->body);
        log::verbose("PF: **** Enable PF *****\n", script);
    } else {
        // Nobody to redirect: no table at all, so no rule of ours is left behind.
        script = PacketFilter::deleteTableScript(kTableFamily, kTableName);
        log::verbose("PF: **** No Rule to Enable *****");
    }
    {
        MutexLock lock(mutex_);
        if (rules) {
            loadedScript_ = script;
            expectedRules_ = rules->markers;
        } else {
            loadedScript_.reset();
            expectedRules_.clear();
        }
    }
    rebuildCount_.fetch_add(1);
    scriptApplied_ = appliedFrom(users, exemptIPs, exemptIPv6);
    if (!loadScript(script)) return;
    closeNewlyRedirected(applied_, scriptApplied_);
    applied_ = scriptApplied_;
}

bool KavloPacketFilter::loadScript(const std::string& script) {
    log::verbose("PF: Launching: ", filter_->options().program);
    OptError error = filter_->load(script);
    if (!error) {
        lastSyncTime_.store(clock_->absoluteNow());
        lastError_.store(0);
        return true;
    }
    if (error->code == PacketFilter::kRefused) {
        log::verbose("PF: stderr: ", error->localizedDescription());
        lastSyncTime_.store(clock_->absoluteNow());  // nft ran
    }
    log::error("PF: Failed (", error->localizedDescription(), ")");
    lastError_.store(kLoadFailed);
    return false;
}

void KavloPacketFilter::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(mutex_);
    syncUpdate_ = std::move(block);
}

double KavloPacketFilter::nextSyncInterval() {
    double remaining = lastSyncTime_.load() + kSyncInterval - clock_->absoluteNow();
    if (remaining <= 0) {
        log::verbose("KavloPacketFilter: nextSyncInterval returning 0");
        return 0;
    }
    return remaining;
}

void KavloPacketFilter::sync() {
    lastSyncTime_.store(clock_->absoluteNow());
    if (taskQueue_->isCurrent()) {
        selfCheck();
        return;
    }
    std::shared_ptr<KavloPacketFilter> self = shared_from_this();
    taskQueue_->sync([self] { self->selfCheck(); });
}

void KavloPacketFilter::selfCheck() {
    std::optional<std::string> script;
    std::vector<std::string> expected;
    {
        MutexLock lock(mutex_);
        script = loadedScript_;
        expected = expectedRules_;
    }
    if (!script) return;  // nobody redirected: nothing to keep in place

    TableListing listing = filter_->listTable(kTableFamily, kTableName);
    bool intact = !listing.error && listing.exists;
    for (const auto& rule : expected) {
        if (!intact) break;
        intact = listing.text.find(rule) != std::string::npos;
    }
    if (intact) {
        lastError_.store(0);
        return;
    }
    if (listing.error) log::error("PF: Failed (", listing.error->localizedDescription(), ")");
    log::verbose("SYNC Enable PF \n", *script);
    if (!loadScript(*script)) return;
    log::warn("PF: the redirect rules were gone and are back");
    // Whatever was opened while the rules were gone went unfiltered.
    closeNewlyRedirected(Applied{}, scriptApplied_);
    applied_ = scriptApplied_;
}

std::optional<std::string> KavloPacketFilter::loadedScript() const {
    MutexLock lock(mutex_);
    return loadedScript_;
}

}  // namespace kavlo
