// The whole KavloDravikService program behind a captive portal, in a private network namespace:
// the portal answers the plain-http probe with its sign-in page and lets no TLS through to the
// filter server. The child's redirection must go, so that the child reaches the portal's page
// itself, and come back once the portal is passed, with the child filtered again.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/KavloService.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/HttpStandin.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
using standin::FilterStandin;
using standin::HttpStandin;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kKid = 1000;
constexpr uid_t kTeen = 1001;
constexpr const char* kToken = "tok-1";
// The portal's sign-in host: an outside address, which the rules redirect.
constexpr const char* kPortalAddress = "203.0.113.81";
constexpr const char* kPortalHost = "portal.test";
// A web server the kid keeps a connection open to through the portal: it listens and never
// accepts, the kernel alone completes the handshake.
constexpr const char* kHeldAddress = "203.0.113.82";

const std::string kPasswd = "root:x:0:0:root:/root:/bin/bash\nkid:x:1000:1000::/home/kid:/bin/bash\n";
const std::string kTeenLine = "teen:x:1001:1001::/home/teen:/bin/bash\n";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The table's rules that name the user.
std::vector<std::string> rulesFor(const std::string& table, uid_t uid) {
    std::vector<std::string> rules;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        if (line.find("skuid") != std::string::npos && line.find(std::to_string(uid)) != std::string::npos)
            rules.push_back(line);
    }
    return rules;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

bool anyHas(const std::vector<std::string>& rules, const std::string& text) {
    for (const auto& r : rules) {
        if (r.find(text) != std::string::npos) return true;
    }
    return false;
}

// Where the service finds its filter server: one port for both the plain-http probe and the
// verified request, as in the service's settings. A plain request is relayed to the probe's
// stand-in; a TLS one to the verified stand-in, or, while TLS is broken, dropped after its
// ClientHello, as a portal does that lets nothing but its own page through.
class FilterFront {
public:
    FilterFront(int probePort, int verifiedPort) : probePort_(probePort), verifiedPort_(verifiedPort) {}
    ~FilterFront() {
        stopping_ = true;
        if (accepter_.joinable()) accepter_.join();
        if (listener_ >= 0) ::close(listener_);
        std::lock_guard lock(mutex_);
        for (auto& t : relays_) t.join();
    }

    // Binds on 127.0.0.1 in the calling thread's network namespace; the relays' own sockets are
    // made by threads that thread starts, so they are in it too.
    bool start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { acceptLoop(); });
        return true;
    }
    int port() const { return port_; }
    void breakTls(bool broken) { tlsBroken_ = broken; }
    int droppedTls() const { return droppedTls_.load(); }

private:
    // Waits for `fd` to be readable; false when the front stops or `limitMs` passes.
    bool readable(int fd, int limitMs) const {
        for (int waited = 0; !stopping_.load() && waited < limitMs; waited += 100) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) return true;
        }
        return false;
    }

    void acceptLoop() {
        while (!stopping_.load()) {
            if (!readable(listener_, 1000)) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            relays_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int client) {
        unsigned char first = 0;
        if (!readable(client, 20000) || ::recv(client, &first, 1, MSG_PEEK) != 1) {
            ::close(client);
            return;
        }
        const bool tls = first == 0x16;  // a TLS handshake record
        if (tls && tlsBroken_.load()) {
            ++droppedTls_;
            ::close(client);
            return;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(tls ? verifiedPort_ : probePort_));
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            relay(client, upstream);
        if (upstream >= 0) ::close(upstream);
        ::close(client);
    }

    void relay(int a, int b) {
        bool open[2] = {true, true};  // a -> b, b -> a
        char buffer[16384];
        while (!stopping_.load() && (open[0] || open[1])) {
            pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                           {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = i == 0 ? a : b;
                const int to = i == 0 ? b : a;
                const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open[i] = false;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                    if (m <= 0) return;
                    sent += m;
                }
            }
        }
    }

    const int probePort_;
    const int verifiedPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> tlsBroken_{false};
    std::atomic<int> droppedTls_{0};
    std::thread accepter_;
    std::mutex mutex_;
    std::list<std::thread> relays_;
};

FilterStandin::Options filterOptions(HttpStandin::Options server) {
    FilterStandin::Options o;
    o.server = std::move(server);
    o.proofConstant = test::serviceSecrets().at("KAVLO_FILTER_PROOF_CONSTANT");
    o.commandPseudoHost = "command.kavlo.invalid";
    o.tokens = {kToken};
    return o;
}

class CaptivePortalNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "a request as another uid needs root";
        writeFile(fixtures() / "passwd", kPasswd + kTeenLine);
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");
        for (const char* address : {kPortalAddress, kHeldAddress})
            ASSERT_TRUE(host_.run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}).succeeded());

        // The portal's sign-in page names the client port it was asked from: the child's own
        // port when the child reached it directly, the service's when the request was redirected.
        auto page = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("portal sign-in page, client port " + std::to_string(req.remote_port), "text/html");
        };
        HttpStandin::Options plain = HttpStandin::plain();
        plain.host = kPortalAddress;
        plain.port = 80;
        HttpStandin::Options tls = HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        tls.host = kPortalAddress;
        tls.port = 443;
        portal_ = std::make_unique<HttpStandin>(plain);
        portalTls_ = std::make_unique<HttpStandin>(tls);
        portal_->get("/*", page);
        portalTls_->get("/*", page);

        probe_ = std::make_unique<FilterStandin>(filterOptions(HttpStandin::plain()));
        verified_ = std::make_unique<FilterStandin>(
            filterOptions(HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"))));
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call(
            [&] {
                started = portal_->start() && portalTls_->start() && probe_->start() && verified_->start();
                if (!started) return;
                front_ = std::make_unique<FilterFront>(probe_->server().port(), verified_->server().port());
                started = front_->start() && listenWithoutAccepting();
            },
            &error))
            << error;
        ASSERT_TRUE(started);
        seedMappedAccount();
    }

    void TearDown() override {
        if (service_ && service_->running()) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
            EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
        }
        front_.reset();
        if (held_ >= 0) ::close(held_);
        for (auto* s : {probe_.get(), verified_.get()}) {
            if (s) s->stop();
        }
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    std::string log() const {
        const fs::path file = root_.under("/var/log/Kavlo/KavloService.log");
        return fs::exists(file) ? test::readFile(file) : std::string();
    }

    PersistentDataOptions storeOptions() const {
        PersistentDataOptions o;
        o.appName = KavloService::kAppName;
        o.filePath = root_.under(KavloService::kPlainStoreFile).string();
        o.keychainDirectory = root_.under(KavloService::kKeychainFolder).string();
        o.keychainPassword = test::serviceSecrets().at("KAVLO_KEYCHAIN_PASSWORD");
        return o;
    }

    // A signed-in account with the kid mapped to a child profile, written through the account's
    // own code into the store the program opens.
    void seedMappedAccount() {
        LocalAccountsSources sources;
        sources.passwdFile = (fixtures() / "passwd").string();
        sources.groupFile = (fixtures() / "group").string();
        sources.loginDefs = (fixtures() / "login.defs").string();
        sources.machineIdFile = (fixtures() / "machine-id").string();
        auto store = std::make_shared<PersistentData>(storeOptions());
        auto device = std::make_shared<KavloDevice>(store, std::make_shared<FakeDeviceInfo>());
        auto user =
            std::make_shared<KavloUser>(device, nullptr, nullptr, store, nullptr, LocalAccounts::create(sources));
        auto profile = std::make_shared<KavloProfile>();
        profile->setIdentifier(std::string("child-1"));
        profile->setName(std::string("Robin"));
        profile->setToken(std::string(kToken));
        user->setProfiles(KavloUser::ProfileStore{{"child-1", profile}});
        user->setEmail(std::string("parent@example.com"));
        user->setPassword(std::string("5F4DCC3B5AA765D61D8327DEB882CF99"));
        user->setCurrentLoginStatus(KavloUser::kLoginSignedIn);
        user->setCurrentDeviceStatus(KavloUser::kDeviceRegistered);
        const auto uuids = user->macUsers();
        ASSERT_EQ(uuids.count(std::to_string(kKid)), 1u);
        for (uid_t uid : {kKid, kTeen})
            user->setKavloProfile(std::string("child-1"), uid, uuids.at(std::to_string(uid)));
        user->persistData();
        store->flush();
        ASSERT_EQ(store->persistStatus(), 0);
    }

    void start() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        const std::string filterHost = "127.0.0.1:" + std::to_string(front_->port());
        options.env = test::serviceEnvironment(
            {.root = root_.path(), .fixtures = fixtures(), .filterHost = filterHost, .trustTestCA = true});
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    bool listenWithoutAccepting() {
        held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        ::inet_pton(AF_INET, kHeldAddress, &a.sin_addr);
        return held_ >= 0 && ::bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(held_, 8) == 0;
    }

    std::vector<std::string> rulesOf(uid_t uid) const {
        auto r = host_.run({"nft", "list", "table", "inet", "kavlo"});
        return rulesFor(r.succeeded() ? r.out : std::string(), uid);
    }
    std::vector<std::string> kidRules() const { return rulesOf(kKid); }

    // The kid's program holding a connection to the held server: "open" once connected, then
    // "closed" when the connection is taken from it, "eof" when the server ended it.
    std::unique_ptr<test::ChildProcess> holdConnectionAsKid() {
        test::ChildProcess::Options options;
        options.uid = kKid;
        options.gid = kKid;
        const std::string script =
            "import socket, sys\n"
            "s = socket.create_connection((sys.argv[1], 80), timeout=20)\n"
            "s.settimeout(None)\n"
            "print('open', flush=True)\n"
            "try:\n"
            "    data = s.recv(1)\n"
            "    print('data' if data else 'eof', flush=True)\n"
            "except OSError as e:\n"
            "    print('closed', e.errno, flush=True)\n";
        return host_.start({"/usr/bin/python3", "-c", script, kHeldAddress}, options);
    }

    // The kid's curl from a source port of its own choosing, so the page can tell who asked.
    struct Fetched {
        int port;
        std::string body;
    };
    Fetched fetchAsKid(const std::string& scheme) {
        const int port = nextPort_++;
        test::ChildProcess::Options options;
        options.uid = kKid;
        options.gid = kKid;
        const std::string url = scheme + "://" + kPortalHost + "/";
        auto r = host_.run({"curl", "-s", "-S", "-k", "-m", "20", "--local-port", std::to_string(port), "--resolve",
                            std::string(kPortalHost) + ":80:" + kPortalAddress, "--resolve",
                            std::string(kPortalHost) + ":443:" + kPortalAddress, url},
                           options, std::chrono::seconds(60));
        return {port, r.out + r.err};
    }
    // The kid reached the portal's page without the service in between.
    bool reachesPortalDirectly(const std::string& scheme, std::string* seen) {
        const Fetched f = fetchAsKid(scheme);
        *seen = f.body;
        return f.body == "portal sign-in page, client port " + std::to_string(f.port);
    }

    test::TestHost host_;
    test::TempRoot root_;
    std::unique_ptr<HttpStandin> portal_;
    std::unique_ptr<HttpStandin> portalTls_;
    std::unique_ptr<FilterStandin> probe_;
    std::unique_ptr<FilterStandin> verified_;
    std::unique_ptr<FilterFront> front_;
    std::unique_ptr<test::ServiceProcess> service_;
    int held_ = -1;
    int nextPort_ = 41000;
};

// The portal is there from the start (a family arriving at a hotel): its page answers the probe
// and TLS to the filter server fails. The kid is not redirected and signs in to the portal over
// http and https; once the probe gets the filter server's answer again, the kid's rules are back
// and its pages come from the filter server.
TEST_F(CaptivePortalNetnsTest, TheKidReachesThePortalAndIsFilteredAgainOnceItIsPassed) {
    FilterStandin::PublicIPScript signIn;
    signIn.mode = FilterStandin::PublicIPMode::kSignInPage;
    probe_->setPublicIP(signIn);
    front_->breakTls(true);
    start();
    ASSERT_TRUE(test::eventually([&] { return log().find("Enter captive portal") != std::string::npos; },
                                 std::chrono::seconds(60)))
        << "probe: " << probe_->rejectedCount() << " " << probe_->lastRejection() << "\n"
        << log();

    std::vector<std::string> rules;
    EXPECT_TRUE(test::eventually([&] { return (rules = kidRules()).empty(); }, std::chrono::seconds(30)))
        << "the kid is still redirected behind the portal:\n"
        << joined(rules) << log();
    for (const char* scheme : {"http", "https"}) {
        std::string seen;
        EXPECT_TRUE(test::eventually([&] { return reachesPortalDirectly(scheme, &seen); }, std::chrono::seconds(30)))
            << scheme << ": " << seen;
    }
    EXPECT_GT(front_->droppedTls(), 0);

    // The teen's account is removed meanwhile: the mapping changes and the list is built again.
    writeFile(fixtures() / "passwd.new", kPasswd);
    fs::rename(fixtures() / "passwd.new", fixtures() / "passwd");
    ASSERT_TRUE(test::eventually([&] { return log().find("user 1001 is gone") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << log();
    // Still nobody redirected a portal period later, at the next fetch, with whatever the service
    // did at start and for the mapping long done.
    const std::size_t probes = probe_->accepted().size();
    ASSERT_TRUE(test::eventually([&] { return probe_->accepted().size() > probes; }, std::chrono::seconds(150)))
        << log();
    EXPECT_EQ(kidRules(), std::vector<std::string>{}) << log();
    std::string seen;
    EXPECT_TRUE(reachesPortalDirectly("http", &seen)) << seen;

    // A connection the kid opens through the portal, to a server the filter would have caught.
    auto held = holdConnectionAsKid();
    ASSERT_TRUE(held && held->error().empty()) << (held ? held->error() : "");
    ASSERT_TRUE(held->waitForOutput("open\n", std::chrono::seconds(30))) << held->outputSoFar();

    // The portal is passed: the probe gets the address, TLS gets through. The next fetch (the
    // portal's shorter period) ends the portal.
    probe_->setPublicIP({});
    front_->breakTls(false);
    ASSERT_TRUE(test::eventually([&] { return log().find("Exit captive portal") != std::string::npos; },
                                 std::chrono::seconds(150)))
        << log();
    EXPECT_TRUE(test::eventually(
        [&] {
            rules = kidRules();
            return anyHas(rules, ":60080") && anyHas(rules, ":60443");
        },
        std::chrono::seconds(30)))
        << "the kid's redirection did not come back\n"
        << log();
    EXPECT_EQ(rulesOf(kTeen), std::vector<std::string>{});
    // What the kid opened through the portal does not stay open past it.
    EXPECT_TRUE(held->waitForOutput("closed", std::chrono::seconds(30))) << held->outputSoFar();
    held->wait();
    for (const char* scheme : {"http", "https"}) {
        const std::string expected = FilterStandin::defaultPageBody(std::string(scheme) + "://" + kPortalHost + "/");
        std::string seen;
        EXPECT_TRUE(test::eventually(
            [&] {
                seen = fetchAsKid(scheme).body;
                return seen == expected;
            },
            std::chrono::seconds(30)))
            << scheme << ": " << seen << "\nfilter: " << verified_->rejectedCount() << " "
            << verified_->lastRejection();
    }
}

}  // namespace
