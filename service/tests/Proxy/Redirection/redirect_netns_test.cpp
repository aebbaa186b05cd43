// Real traffic through the packet-filter redirector, inside a private network namespace with
// the veth default route: which connections of which users reach the local listeners, what
// original destination they carry, that QUIC is refused, that a change of the mapped users is
// atomic and that the self-check restores the table after a flush.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer/PeerLookup.h"
#include "platform/redirect/PacketFilter.h"
#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"
#include "tests/support/TestHost.h"

namespace kavlo {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kMapped = 65534;
constexpr std::int64_t kOther = 65533;
constexpr const char* kOutside = "203.0.113.5";       // routed through the veth default route
constexpr const char* kLocalPublic = "198.51.100.7";  // not private, held on lo
constexpr const char* kExempt = "198.51.100.9";       // not private, held on lo, listed exempt
constexpr const char* kPublicV6 = "2001:db8::7";      // held on lo
constexpr const char* kPython = "/usr/bin/python3";

// Connects (TCP or UDP) and prints the first line it gets, "TIMEOUT" or "ERROR <errno name>".
constexpr const char* kClient = R"(
import errno, socket, sys
host, port, proto = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fam = socket.AF_INET6 if ':' in host else socket.AF_INET
try:
    s = socket.socket(fam, socket.SOCK_STREAM if proto == 'tcp' else socket.SOCK_DGRAM)
    s.settimeout(3)
    s.connect((host, port))
    if proto == 'udp':
        s.send(b'ping')
    print(s.recv(200).decode().strip())
except socket.timeout:
    print('TIMEOUT')
except OSError as e:
    print('ERROR', errno.errorcode.get(e.errno, str(e.errno)))
)";

// Listeners inside the namespace. The redirect targets answer "REDIRECTED <their port> <the
// original destination>", the direct ones "DIRECT <the address they were reached at>", the UDP
// one "ECHO".
class Listeners {
public:
    explicit Listeners(const test::TestHost& host) {
        std::string error;
        bool entered = host.call(
            [&] {
                add(AF_INET, "127.0.0.1", 60080, SOCK_STREAM, Kind::redirect);
                add(AF_INET, "127.0.0.1", 60443, SOCK_STREAM, Kind::redirect);
                add(AF_INET6, "::1", 60080, SOCK_STREAM, Kind::redirect);
                add(AF_INET, "0.0.0.0", 80, SOCK_STREAM, Kind::direct);
                add(AF_INET6, "::", 80, SOCK_STREAM, Kind::direct);
                add(AF_INET, "0.0.0.0", 443, SOCK_DGRAM, Kind::echo);
            },
            &error);
        ok_ = entered && failures_.empty();
        if (!entered) failures_ = error;
        if (::pipe(stop_) == 0) thread_ = std::thread([this] { serve(); });
    }
    ~Listeners() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "q", 1);
            thread_.join();
        }
        for (auto& l : listeners_) ::close(l.fd);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    bool ok() const { return ok_; }
    const std::string& failures() const { return failures_; }
    int redirectedCount() const { return redirected_.load(); }

private:
    enum class Kind { redirect, direct, echo };
    struct Listener {
        int fd;
        Kind kind;
        int port;
    };

    void add(int family, const char* address, int port, int type, Kind kind) {
        int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto endpoint = TcpEndpoint::parse(address, static_cast<std::uint16_t>(port));
        sockaddr_storage ss{};
        socklen_t len = endpoint ? endpoint->toSockaddr(ss) : 0;
        if (fd < 0 || !endpoint || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 32) != 0)) {
            failures_ +=
                std::string("listen ") + address + ":" + std::to_string(port) + ": " + std::strerror(errno) + "; ";
            if (fd >= 0) ::close(fd);
            return;
        }
        listeners_.push_back({fd, kind, port});
    }

    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
            for (auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents) answer(listeners_[i - 1]);
            }
        }
    }

    void answer(const Listener& l) {
        if (l.kind == Kind::echo) {
            char buf[64];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            if (::recvfrom(l.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) > 0) {
                ::sendto(l.fd, "ECHO\n", 5, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
            return;
        }
        int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string line;
        if (l.kind == Kind::redirect) {
            ++redirected_;
            OriginalDestination d = PeerLookup::originalDestination(fd);
            line = "REDIRECTED " + std::to_string(l.port) + " " +
                   (d.status == OriginalDestinationStatus::redirected && d.endpoint ? d.endpoint->toString() : "none");
        } else {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
            auto local = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
            line = "DIRECT " + (local ? local->toString() : std::string("?"));
        }
        line += "\n";
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    std::vector<Listener> listeners_;
    std::string failures_;
    bool ok_ = false;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<int> redirected_{0};
};

std::uint32_t ipv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

InterceptDataList usersList(std::initializer_list<std::int64_t> uids) {
    InterceptDataList list;
    for (auto uid : uids) {
        list.push_back({uid, 80, 60080});
        list.push_back({uid, 443, 60443});
        list.push_back({uid, 8080, 60080});  // an extra port of the application control list
    }
    return list;
}

class RedirectNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!host.available()) KAVLO_SKIP_MISSING() << "no test host: " << host.reason();
        // The system interpreter: one under root's home is not reachable for other users.
        if (::access(kPython, X_OK) != 0) KAVLO_SKIP_MISSING() << "no " << kPython;
        for (const char* a : {"198.51.100.7/32", "198.51.100.9/32"}) {
            ASSERT_TRUE(host.run({"ip", "addr", "add", a, "dev", "lo"}).succeeded());
        }
        ipv6 = host.run({"ip", "-6", "addr", "add", "2001:db8::7/128", "dev", "lo", "nodad"}).succeeded();
        listeners = std::make_unique<Listeners>(host);
        ASSERT_TRUE(listeners->ok()) << listeners->failures();

        PacketFilterOptions options;
        options.networkNamespaceFd = host.namespaceFd();
        filter = std::make_shared<PacketFilter>(options);
        // No ruleset watch: the flush case looks at the gap before the self-check.
        KavloPacketFilterOptions noWatch;
        noWatch.watchRuleset = false;
        redirector = KavloPacketFilter::create(filter, nullptr, noWatch);
    }

    // The client as `uid` (nullopt: root), inside the namespace.
    std::string connectAs(std::optional<std::int64_t> uid, const std::string& address, int port,
                          const std::string& proto = "tcp") {
        test::ChildOptions o;
        if (uid) {
            o.uid = static_cast<uid_t>(*uid);
            o.gid = 65534;
        }
        auto r = host.run({kPython, "-c", kClient, address, std::to_string(port), proto}, o);
        EXPECT_TRUE(r.succeeded()) << r.describe();
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    void apply(InterceptDataList users) {
        redirector->exemptDestinationIPsWithInterceptDataList({{ipv4(kExempt)}});
        redirector->interceptUsersWithInterceptDataList(std::move(users));
        redirector->waitUntilIdle();
        ASSERT_EQ(redirector->status(), std::nullopt) << "the rules did not load";
    }

    test::TestHost host;
    bool ipv6 = false;
    std::unique_ptr<Listeners> listeners;
    std::shared_ptr<PacketFilter> filter;
    std::shared_ptr<KavloPacketFilter> redirector;
};

constexpr const char* kRefused = "refused";

struct TrafficCase {
    const char* what;
    std::optional<std::int64_t> uid;
    const char* address;
    int port;
    const char* proto;
    std::string expected;
};

TEST_F(RedirectNetnsTest, OnlyTheMappedUsersWebTrafficReachesTheListeners) {
    apply(usersList({kMapped}));
    const std::string outside = kOutside;
    const std::string local = kLocalPublic;
    std::vector<TrafficCase> cases = {
        {"mapped, port 80 via the default route", kMapped, kOutside, 80, "tcp", "REDIRECTED 60080 " + outside + ":80"},
        {"mapped, port 443", kMapped, kOutside, 443, "tcp", "REDIRECTED 60443 " + outside + ":443"},
        {"mapped, extra port", kMapped, kLocalPublic, 8080, "tcp", "REDIRECTED 60080 " + local + ":8080"},
        {"another user", kOther, kLocalPublic, 80, "tcp", "DIRECT " + local + ":80"},
        {"root (the service)", std::nullopt, kLocalPublic, 80, "tcp", "DIRECT " + local + ":80"},
        {"mapped, listed exempt address", kMapped, kExempt, 80, "tcp", std::string("DIRECT ") + kExempt + ":80"},
        {"mapped, private address", kMapped, "10.200.0.1", 80, "tcp", "DIRECT 10.200.0.1:80"},
        {"mapped, loopback", kMapped, "127.0.0.1", 80, "tcp", "DIRECT 127.0.0.1:80"},
        {"mapped, QUIC", kMapped, kLocalPublic, 443, "udp", kRefused},
        {"mapped, QUIC via the default route", kMapped, kOutside, 443, "udp", kRefused},
        {"another user, QUIC", kOther, kLocalPublic, 443, "udp", "ECHO"},
        {"mapped, QUIC to a private address", kMapped, "10.200.0.1", 443, "udp", "ECHO"},
    };
    for (const auto& c : cases) {
        std::string got = connectAs(c.uid, c.address, c.port, c.proto);
        if (c.expected == kRefused) {
            // The reject drops the datagram on its way out (EPERM from send) and answers with
            // an ICMP unreachable (ECONNREFUSED): either way at once, never a time-out.
            EXPECT_THAT(got, ::testing::AnyOf("ERROR EPERM", "ERROR ECONNREFUSED")) << c.what;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
    if (ipv6) {
        EXPECT_EQ(connectAs(kMapped, kPublicV6, 80), std::string("REDIRECTED 60080 [") + kPublicV6 + "]:80");
        EXPECT_EQ(connectAs(kOther, kPublicV6, 80), std::string("DIRECT [") + kPublicV6 + "]:80");
        EXPECT_EQ(connectAs(kMapped, "::1", 80), "DIRECT [::1]:80");
    }
}

TEST_F(RedirectNetnsTest, ChangingTheMappedUsersNeverLeavesTheTableAbsent) {
    apply(usersList({kMapped}));
    ASSERT_THAT(redirector->loadedScript().value_or(""),
                ::testing::StartsWith("table inet kavlo {}\ndelete table inet kavlo\ntable inet kavlo {\n"));

    // Someone else's table must survive every replacement of ours.
    ASSERT_TRUE(host.run({"nft", "add", "table", "ip", "bystander"}).succeeded());

    std::atomic<bool> stop{false};
    std::atomic<int> listings{0}, missing{0};
    std::thread lister([&] {
        while (!stop.load()) {
            auto r = host.run({"nft", "list", "table", "inet", "kavlo"});
            ++listings;
            if (!r.succeeded() || r.out.find("redirect to :60080") == std::string::npos) ++missing;
        }
    });
    for (int i = 0; i < 20; ++i) {
        redirector->interceptUsersWithInterceptDataList(usersList({i % 2 ? kOther : kMapped}));
        redirector->waitUntilIdle();
    }
    while (listings.load() < 20) std::this_thread::yield();
    stop = true;
    lister.join();
    EXPECT_EQ(missing.load(), 0) << "of " << listings.load() << " listings";
    EXPECT_TRUE(host.run({"nft", "list", "table", "ip", "bystander"}).succeeded());

    // The last change (kOther) is the one in force.
    EXPECT_EQ(connectAs(kOther, kLocalPublic, 80), std::string("REDIRECTED 60080 ") + kLocalPublic + ":80");
    EXPECT_EQ(connectAs(kMapped, kLocalPublic, 80), std::string("DIRECT ") + kLocalPublic + ":80");
}

TEST_F(RedirectNetnsTest, SelfCheckPutsTheTableBackAfterARulesetFlush) {
    apply(usersList({kMapped}));
    ASSERT_TRUE(host.run({"nft", "flush", "ruleset"}).succeeded());
    EXPECT_EQ(connectAs(kMapped, kLocalPublic, 80), std::string("DIRECT ") + kLocalPublic + ":80");

    redirector->sync();
    EXPECT_EQ(connectAs(kMapped, kLocalPublic, 80), std::string("REDIRECTED 60080 ") + kLocalPublic + ":80");
    // The exemptions came back with it.
    EXPECT_EQ(connectAs(kMapped, kExempt, 80), std::string("DIRECT ") + kExempt + ":80");
}

TEST_F(RedirectNetnsTest, EmptyListStopsAllRedirection) {
    apply(usersList({kMapped}));
    redirector->interceptUsersWithInterceptDataList({});
    redirector->waitUntilIdle();
    EXPECT_EQ(connectAs(kMapped, kLocalPublic, 80), std::string("DIRECT ") + kLocalPublic + ":80");
    EXPECT_EQ(connectAs(kMapped, kLocalPublic, 443, "udp"), "ECHO");
    EXPECT_EQ(listeners->redirectedCount(), 0);
}

}  // namespace
}  // namespace kavlo
