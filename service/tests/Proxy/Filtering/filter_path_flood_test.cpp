// The TLS listener under a child's flood of first-seen names and under stalled handshakes,
// reached as the service is reached: the redirector's real rules send the child's port 443 to
// the listener inside a private network namespace (each test in a forked child, see
// InNamespace.h). Every name the clients use resolves (a private /etc/hosts in a mount namespace
// of the test's own) to this host, where a sentinel holds port 443 on every address: a
// connection relayed anywhere, to the name or to the address the client dialled, lands there.
//
// The clients are python3 programs run under the child's uid: ssl for the handshakes (checked
// against our root, so a completed one was ours) and raw sockets for the stalls. The listener's
// and the certificate store's clock is a ManualClock, so the per-minute budget of new names and
// the handshake time-out move only when the test says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/redirect/PacketFilter.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/tests/support/FilterPathWorld.h"
#include "service/tests/support/InNamespace.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TlsTestPeers.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using standin::FilterStandin;

constexpr std::int64_t kChild = 65534;
constexpr std::int64_t kSibling = 65533;         // a second child account
constexpr const char* kOutside = "203.0.113.9";  // what the clients dial; held on lo
constexpr std::uint16_t kTLSListenerPort = 60443;
constexpr const char* kFloodDomain = "flood.test";
constexpr int kFloodNames = 500;

// The clients. "fetch CA-PEM ADDRESS NAME...": for each name in turn a verified handshake with NAME
// as server name, one GET, and a line "NAME ok BODY" or "NAME closed WHY". "stall ADDRESS NAME
// half|whole": the ClientHello for NAME, cut in half or whole, then silence; "sent" once it went
// out, "closed" when the far end closed.
constexpr const char* kClient = R"PY(
import socket, ssl, sys
mode, rest = sys.argv[1], sys.argv[2:]
if mode == 'fetch':
    ca, address, names = rest[0], rest[1], rest[2:]
    context = ssl.create_default_context(cadata=ca)
    for name in names:
        try:
            with socket.create_connection((address, 443), timeout=60) as raw:
                with context.wrap_socket(raw, server_hostname=name) as s:
                    s.sendall(('GET /flood HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' % name).encode())
                    reply = b''
                    try:
                        while True:
                            piece = s.recv(65536)
                            if not piece:
                                break
                            reply += piece
                    except ssl.SSLEOFError:
                        pass  # a close without close_notify ends the reply too
            body = reply.split(b'\r\n\r\n', 1)[1].decode() if b'\r\n\r\n' in reply else ''
            print(name, 'ok', body.replace('\n', ' '), flush=True)
        except (OSError, ssl.SSLError) as e:
            print(name, 'closed', type(e).__name__, flush=True)
else:
    address, name, cut = rest
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname=name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    s = socket.create_connection((address, 443), timeout=120)
    s.sendall(hello[:len(hello) // 2] if cut == 'half' else hello)
    print('sent', flush=True)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    print('closed', flush=True)
)PY";

std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string floodName(int i) { return std::string("n").append(std::to_string(i)).append(".").append(kFloodDomain); }

// The address the clients ask for on `name`.
std::string pageOf(const std::string& name) { return std::string("https://").append(name).append("/flood"); }

// Gives this (single-threaded, forked) process a mount namespace of its own where /etc/hosts is
// `text`: the service's resolver and its children read that.
bool privateHosts(const std::filesystem::path& file, const std::string& text, std::string& error) {
    std::ofstream(file) << text;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// Port 443 on every address of the namespace: counts what connects there, and closes it at once
// so a client relayed there ends instead of waiting.
class Sentinel {
public:
    Sentinel() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(443);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd_, 1024) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;  // shut down
                }
                ++reached_;
                ::close(c);
            }
        });
    }
    ~Sentinel() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    bool ready() const { return fd_ >= 0; }
    // Connections that got here so far (each closed at once).
    int reached() const { return reached_.load(); }

private:
    int fd_ = -1;
    std::atomic<int> reached_{0};
    std::thread thread_;
};

// The service's TLS listener over the filtering world, with a real certificate store, settings
// from a deployment, and the redirector's rules for both children.
struct RedirectedTLSPath {
    test::FilterPathWorld world{std::make_shared<ManualClock>(), false};
    // Wall time is now: the identities it makes are checked by real clients.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(static_cast<double>(std::time(nullptr)), 1000.0);
    std::shared_ptr<HTTPSCertificateStore> store;
    HTTPConfigurationPtr config = std::make_shared<HTTPConfiguration>();
    HTTPServerPtr server;
    std::shared_ptr<KavloPacketFilter> redirector;

    ~RedirectedTLSPath() { server.reset(); }

    bool start(const test::TestHost& host, std::map<std::string, std::string> settings) {
        if (!world.start()) return false;
        world.user->setMacUserProfileMap(KavloUser::UidMap{{kChild, test::kProfileId}, {kSibling, test::kProfileId}});

        settings["KAVLO_ROOT"] = world.root.path().string();
        settings["KAVLO_KEYCHAIN_PASSWORD"] = "test-keychain-password";
        const Deployment deployment(settings);
        HTTPSCertificateStore::Options o;
        o.clock = clock;
        o.firstSeenNamesPerMinute = deployment.firstSeenNamesPerMinute();
        o.keySource = test::poolKeySource();
        o.trustRoot = false;
        o.keyFileIterations = 1000;
        store = HTTPSCertificateStore::create(deployment, o);
        if (store->rootCertificatePath().empty()) return false;

        config->applyDeployment(deployment);
        config->setClock(clock);
        config->setProcessInfoHeader(true);
        config->setSslConnection(true);
        config->setSslManager(std::make_shared<SSLConnectionManager>(world.user, store, world.cache, "kavlo.invalid"));
        config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        config->setResponseContext(world.context);
        server = HTTPServer::create();
        if (server->listenOnPort(kTLSListenerPort, HTTPServer::kLoopbackInterface, config) || server->start())
            return false;

        PacketFilterOptions filterOptions;
        filterOptions.networkNamespaceFd = host.namespaceFd();
        redirector = KavloPacketFilter::create(std::make_shared<PacketFilter>(filterOptions));
        redirector->interceptUsersWithInterceptDataList(
            {{kChild, 443, kTLSListenerPort}, {kSibling, 443, kTLSListenerPort}});
        redirector->waitUntilIdle();
        return redirector->status() == std::nullopt;
    }

    // A client program under `uid`.
    static test::ChildOptions as(std::int64_t uid) {
        test::ChildOptions o;
        o.uid = static_cast<uid_t>(uid);
        o.gid = static_cast<gid_t>(uid);
        return o;
    }

    // Fetches each name as `uid`: name -> "ok BODY" or "closed WHY".
    std::map<std::string, std::string> fetch(std::int64_t uid, const std::vector<std::string>& names,
                                             std::vector<std::string>* order = nullptr) {
        std::vector<std::string> argv = {python(), "-c", kClient, "fetch", store->rootCertificatePem(), kOutside};
        argv.insert(argv.end(), names.begin(), names.end());
        auto r = test::ChildProcess::run(argv, as(uid), 600s);
        EXPECT_TRUE(r.succeeded()) << r.describe();
        std::map<std::string, std::string> outcomes;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            outcomes[line.substr(0, space)] = line.substr(space + 1);
            if (order) order->push_back(line.substr(0, space));
        }
        EXPECT_EQ(outcomes.size(), names.size()) << r.out;
        return outcomes;
    }

    // What `outcomes` says of `name` ("missing" when nothing).
    static std::string of(const std::map<std::string, std::string>& outcomes, const std::string& name) {
        const auto it = outcomes.find(name);
        return it == outcomes.end() ? "missing" : it->second;
    }

    static std::string filtered(const std::string& name) {
        return std::string("ok ").append(FilterStandin::defaultPageBody(pageOf(name)));
    }

    // The addresses the filter server was asked for.
    std::multiset<std::string> askedAddresses() const {
        std::multiset<std::string> asked;
        for (const auto& r : world.filter.pageRequests()) asked.insert(r.address);
        return asked;
    }
};

class FilterPathFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host);
        if (test::findProgram("nft").empty()) KAVLO_SKIP_MISSING() << "no nft program";
    }

    // Runs `body` in the namespace after giving it every flood name (and the others used) in
    // /etc/hosts, the sentinel and the address the clients dial.
    void inTestHost(const std::function<void(Sentinel&)>& body) {
        test::runInNamespace(host, [&] {
            std::string hosts = "127.0.0.1 localhost www.example.test other.example.test";
            for (int i = 0; i < kFloodNames; ++i) hosts.append(" ").append(floodName(i));
            for (int i = 0; i < 3; ++i) hosts.append(" s").append(std::to_string(i)).append(".").append(kFloodDomain);
            std::string error;
            test::TempRoot scratch;
            ASSERT_TRUE(privateHosts(scratch.path() / "hosts", hosts.append("\n"), error)) << error;
            ASSERT_TRUE(host.run({"ip", "addr", "add", std::string(kOutside).append("/32"), "dev", "lo"}).succeeded());
            Sentinel sentinel;
            ASSERT_TRUE(sentinel.ready()) << std::strerror(errno);
            body(sentinel);
        });
    }

    test::TestHost host;
};

// 500 first-seen names from one child within the minute: identities are made for the budget's
// worth (the first ones, the connections being one after another), every further connection is
// closed before any handshake and none is relayed. The filter server is asked for every page
// let through; names made already still work for the child, and the other child's new names
// are made as usual.
TEST_F(FilterPathFloodTest, FirstSeenNamesPastTheMinutesBudgetAreClosedAndNoneRelayed) {
    constexpr int kBudget = 20;
    inTestHost([&](Sentinel& sentinel) {
        // What the service's log would keep (this forked process's log only).
        std::mutex logMutex;
        std::vector<std::string> logged;
        log::addConsoleSink();
        log::addCallbackSink(
            [&](log::Level, const std::string& line) {
                std::lock_guard lock(logMutex);
                logged.push_back(line);
            },
            log::kServiceMask);
        RedirectedTLSPath path;
        ASSERT_TRUE(path.start(host, {{"KAVLO_FIRST_SEEN_NAMES_PER_MINUTE", std::to_string(kBudget)}}));

        std::vector<std::string> names;
        for (int i = 0; i < kFloodNames; ++i) names.push_back(floodName(i));
        std::vector<std::string> order;
        const auto flood = path.fetch(kChild, names, &order);
        ASSERT_EQ(order, names) << "the client answers in its own order";
        std::multiset<std::string> letThrough;
        for (int i = 0; i < kFloodNames; ++i) {
            const std::string& name = names[static_cast<std::size_t>(i)];
            if (i < kBudget) {
                EXPECT_EQ(RedirectedTLSPath::of(flood, name), RedirectedTLSPath::filtered(name)) << name;
                letThrough.insert(pageOf(name));
            } else {
                EXPECT_EQ(RedirectedTLSPath::of(flood, name).rfind("closed ", 0), 0u)
                    << name << ": " << RedirectedTLSPath::of(flood, name);
            }
        }
        EXPECT_EQ(path.askedAddresses(), letThrough) << path.world.filter.lastRejection();
        {
            // One line for the uid past its budget, none per refused connection.
            std::lock_guard lock(logMutex);
            EXPECT_EQ(
                std::count_if(
                    logged.begin(), logged.end(),
                    [](const std::string& l) {
                        return l.find(std::string("uid ").append(std::to_string(kChild)).append(" asked for more")) !=
                               std::string::npos;
                    }),
                1);
            for (std::size_t i = kBudget; i < names.size(); ++i) {
                for (const auto& line : logged) ASSERT_EQ(line.find(names[i]), std::string::npos) << line;
            }
        }

        // Within the same minute: the child's names already made are served; the other child's
        // first-seen names are its own budget's.
        const std::vector<std::string> again = {names[0], names[kBudget - 1]};
        for (const auto& [name, outcome] : path.fetch(kChild, again)) {
            EXPECT_EQ(outcome, RedirectedTLSPath::filtered(name)) << name;
            letThrough.insert(pageOf(name));
        }
        const std::vector<std::string> siblings = {std::string("s0.") + kFloodDomain, std::string("s1.") + kFloodDomain,
                                                   names[kFloodNames - 1]};
        for (const auto& [name, outcome] : path.fetch(kSibling, siblings)) {
            EXPECT_EQ(outcome, RedirectedTLSPath::filtered(name)) << name;
            letThrough.insert(pageOf(name));
        }
        EXPECT_EQ(path.askedAddresses(), letThrough) << path.world.filter.lastRejection();
        EXPECT_EQ(sentinel.reached(), 0) << "connections were relayed past the filter";
        EXPECT_EQ(path.world.filter.rejectedCount(), 0) << path.world.filter.lastRejection();
    });
}

struct StallCase {
    const char* name;
    const char* cut;         // the client's argument
    std::size_t timersLeft;  // armed while it stalls: the handshake's, and the record's when cut
    friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StalledHandshakeTest : public FilterPathFloodTest, public ::testing::WithParamInterface<StallCase> {};

// A child's connection whose handshake stalls (a ClientHello cut short, or whole and then
// silence) is closed at the listener's handshake time-out, nothing of it reaching a site, while
// the same child's next connection meanwhile completes and is filtered.
TEST_P(StalledHandshakeTest, IsClosedAtTheHandshakeTimeOutWhileAnotherCompletes) {
    const StallCase c = GetParam();
    constexpr double kHandshakeTimeout = 3;
    inTestHost([&](Sentinel& sentinel) {
        RedirectedTLSPath path;
        ASSERT_TRUE(path.start(host, {{"KAVLO_TLS_HANDSHAKE_TIMEOUT", "3"}}));

        // Started from a thread that outlives it (the body's own).
        test::ChildProcess stalled;
        ASSERT_TRUE(stalled.start({python(), "-c", kClient, "stall", kOutside, "www.example.test", c.cut},
                                  RedirectedTLSPath::as(kChild)))
            << stalled.error();
        ASSERT_TRUE(stalled.waitForOutput("sent")) << stalled.outputSoFar();
        // The stall is the listener's: its time-outs for the connection are armed, and a whole
        // hello was taken (its identity made) before the handshake stopped.
        if (c.timersLeft == 1) {
            ASSERT_TRUE(test::eventually([&] {
                const auto cached = path.store->cachedDomains();
                return std::find(cached.begin(), cached.end(), "www.example.test") != cached.end();
            }));
        }
        ASSERT_TRUE(test::eventually([&] {
            const auto delays = path.clock->pendingDelays();
            return delays.size() == c.timersLeft &&
                   std::find(delays.begin(), delays.end(), kHandshakeTimeout) != delays.end();
        })) << ::testing::PrintToString(path.clock->pendingDelays());

        const auto meanwhile = path.fetch(kChild, {"other.example.test"});
        EXPECT_EQ(RedirectedTLSPath::of(meanwhile, "other.example.test"),
                  RedirectedTLSPath::filtered("other.example.test"));
        EXPECT_TRUE(stalled.running()) << stalled.outputSoFar();

        path.clock->advance(kHandshakeTimeout);
        ASSERT_TRUE(stalled.waitForOutput("closed")) << stalled.outputSoFar();
        const auto result = stalled.wait();
        EXPECT_TRUE(result.succeeded()) << result.describe();

        EXPECT_EQ(path.askedAddresses(), std::multiset<std::string>{"https://other.example.test/flood"})
            << path.world.filter.lastRejection();
        EXPECT_EQ(sentinel.reached(), 0) << "the stalled connection was relayed";
    });
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledHandshakeTest,
                         ::testing::Values(StallCase{"HelloCutShort", "half", 2},
                                           StallCase{"SilentAfterTheHello", "whole", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavlo
