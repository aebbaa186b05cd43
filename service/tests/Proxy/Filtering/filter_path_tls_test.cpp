// The whole filtering path on the TLS listener: real clients (curl, openssl s_client, raw
// sockets) against the real server, connection, certificate store and filter responder, the
// filter-server stand-in and origin sites.
//
// A relayed connection goes to port 443 of the name its ClientHello carries, so these tests run
// in a private network namespace (each in a forked child, see InNamespace.h) where the origin
// can hold 127.0.0.1:443 and "localhost" stands for one of the product's own servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/deployment/Deployment.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/tests/support/FilterPathWorld.h"
#include "service/tests/support/InNamespace.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TlsTestPeers.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using standin::FilterStandin;
using standin::OriginStandin;
using test::FilterPathWorld;

// Relayed as one of the product's own servers: the deployment's service domain is set to it.
constexpr const char* kRelayedName = "localhost";
constexpr const char* kTerminatedName = "www.example.test";
constexpr const char* kOurOrganisation = "Kavlo Interception Test";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kRelayBytes = 100 * kMiB;

// A minimal TLS 1.2 ClientHello record naming `serverName`.
std::string clientHello(const std::string& serverName) {
    auto be16 = [](std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; };
    const std::string list = std::string(1, '\0') + be16(serverName.size()) + serverName;
    const std::string extension = std::string("\x00\x00", 2) + be16(list.size() + 2) + be16(list.size()) + list;
    std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') +
                       std::string("\x00\x02\x13\x01\x01\x00", 6) + be16(extension.size()) + extension;
    const std::string handshake = std::string("\x01\x00", 2) + be16(body.size()) + body;
    return std::string("\x16\x03\x01", 3) + be16(handshake.size()) + handshake;
}

// The relayed stream's content: not periodic within a piece, so a lost, doubled or reordered
// piece shows.
std::uint8_t patternAt(std::uint64_t i) { return static_cast<std::uint8_t>((i % 251) ^ ((i >> 16) & 0xFF)); }

std::string sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    crypto::Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return crypto::hexEncode(digest.final(), crypto::HexCase::Lower);
}

std::string sha256OfRepeated(char c, std::uint64_t count) {
    crypto::Sha256 digest;
    const std::string block(1 << 20, c);
    for (std::uint64_t left = count; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        digest.update(std::string_view(block.data(), n));
        left -= n;
    }
    return crypto::hexEncode(digest.final(), crypto::HexCase::Lower);
}

// The service's TLS listener over the filtering world, with a real certificate store whose root
// is not the test CA (so a client can tell our identity from an origin's).
struct TLSPath {
    FilterPathWorld world{std::make_shared<ManualClock>(), false};
    std::shared_ptr<HTTPSCertificateStore> store;
    std::shared_ptr<SSLConnectionManager> manager;
    HTTPConfigurationPtr config = std::make_shared<HTTPConfiguration>();
    HTTPServerPtr server;
    std::uint16_t port = 0;

    ~TLSPath() { server.reset(); }

    bool start() {
        if (!world.start()) return false;
        // The test's clients run as root.
        world.mapUid(static_cast<std::int64_t>(::getuid()));

        const Deployment deployment({{"KAVLO_ROOT", world.root.path().string()},
                                     {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
                                     {"KAVLO_ORGANISATION_NAME", kOurOrganisation}});
        HTTPSCertificateStore::Options o;
        o.clock = Clock::system();  // certificates carry wall time
        o.keySource = test::poolKeySource();
        o.trustRoot = false;
        o.keyFileIterations = 1000;
        store = HTTPSCertificateStore::create(deployment, o);
        if (store->rootCertificatePath().empty()) return false;
        manager = std::make_shared<SSLConnectionManager>(world.user, store, world.cache, kRelayedName);

        config->setProcessInfoHeader(true);
        config->setSslConnection(true);
        config->setSslManager(manager);
        config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        config->setResponseContext(world.context);
        server = HTTPServer::create();
        if (server->listenOnPort(0, HTTPServer::kLoopbackInterface, config) || server->start()) return false;
        port = static_cast<std::uint16_t>(config->port());
        return true;
    }
};

class FilterPathTLSTest : public ::testing::Test {
protected:
    void SetUp() override { KAVLO_REQUIRE_TEST_HOST(host); }
    test::TestHost host;
};

// TLS ended here is filtered as plain HTTP is: the filter server decides, the client gets its
// answer, and the certificate the client checked is ours (chained to our root, for the name).
TEST_F(FilterPathTLSTest, TerminatedRequestIsFilteredLikePlainOnes) {
    test::runInNamespace(host, [&] {
        TLSPath path;
        ASSERT_TRUE(path.start());
        const std::string origin = std::string("https://") + kTerminatedName + ":" + std::to_string(path.port);
        path.world.filter.setPage(origin + "/blocked", FilterStandin::PageScript(FilterStandin::PageMode::kBlock));

        struct Case {
            const char* path;
            std::string expected;
        };
        const std::vector<Case> cases = {
            {"/hello?x=1", FilterStandin::defaultPageBody(origin + "/hello?x=1")},
            {"/blocked", FilterStandin::blockPageBody(origin + "/blocked")},
        };
        for (const Case& c : cases) {
            auto r = test::ChildProcess::run(
                {"curl", "-sS", "--max-time", "30", "--cacert", path.store->rootCertificatePath(), "--resolve",
                 std::string(kTerminatedName) + ":" + std::to_string(path.port) + ":127.0.0.1", "-w", "\n%{http_code}",
                 origin + c.path});
            ASSERT_TRUE(r.succeeded()) << c.path << ": " << r.describe();
            EXPECT_EQ(r.out, c.expected + "\n200") << c.path;
        }
        const auto requests = path.world.filter.pageRequests();
        ASSERT_EQ(requests.size(), cases.size()) << path.world.filter.lastRejection();
        EXPECT_EQ(requests[0].address, origin + "/hello?x=1");
        EXPECT_EQ(path.world.filter.rejectedCount(), 0) << path.world.filter.lastRejection();

        // The identity presented was made by our store, not the test CA.
        auto shown = test::ChildProcess::run(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(path.port), "-servername",
             kTerminatedName, "-CAfile", path.store->rootCertificatePath(), "-verify_return_error"},
            {}, 30s);
        EXPECT_NE(shown.out.find("Verify return code: 0 (ok)"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(kOurOrganisation), std::string::npos) << shown.out;
        EXPECT_EQ(shown.out.find("Kavlo Test CA"), std::string::npos) << shown.out;
    });
}

// From a filtered child's account: odd but valid names and a ClientHello over two records are
// intercepted and filtered like any other; names that are no host names are closed. Nothing
// reaches an origin unfiltered, and the filter sees every request let through.
TEST_F(FilterPathTLSTest, ChildsOddNamesAndSplitHellosAreFilteredOrClosed) {
    test::runInNamespace(host, [&] {
        // Anything relayed would land here.
        auto options = OriginStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        options.server.port = 443;
        OriginStandin origin(options);
        ASSERT_TRUE(origin.start());
        TLSPath path;
        ASSERT_TRUE(path.start());
        constexpr std::int64_t kChild = 65534;
        path.world.mapUid(kChild);
        // The service's own name, to show a closed name is not relayed for what it resembles.
        const std::string longProtocols =
            std::string(200, 'p') + "," + std::string(200, 'q') + "," + std::string(200, 'r');
        struct Case {
            const char* label;
            std::string serverName;
            std::vector<std::string> extra;
            std::optional<std::string> filteredHost;  // none: closed
        };
        const std::vector<Case> cases = {
            {"trailing dot and capitals", "WWW.Example.Test.", {}, "www.example.test"},
            {"underscore", "my_host.example.test", {}, "my_host.example.test"},
            {"hello over two records",
             "split.example.test",
             {"-max_send_frag", "512", "-alpn", longProtocols},
             "split.example.test"},
            {"two trailing dots", "localhost..", {}, std::nullopt},
            {"a port in the name", "localhost:443", {}, std::nullopt},
        };
        std::size_t filtered = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            test::ChildOptions child;
            child.uid = static_cast<uid_t>(kChild);
            child.gid = 65534;
            const std::string host = c.filteredHost.value_or("localhost");
            child.input = "GET /odd HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
            std::vector<std::string> argv = {
                "openssl",     "s_client",   "-connect", "127.0.0.1:" + std::to_string(path.port),
                "-servername", c.serverName, "-ign_eof"};
            argv.insert(argv.end(), c.extra.begin(), c.extra.end());
            auto r = test::ChildProcess::run(argv, child, 30s);
            EXPECT_EQ(r.out.find("CN = Kavlo Test CA"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find(OriginStandin::pageBody("/odd")), std::string::npos) << r.out;
            if (c.filteredHost) {
                ++filtered;
                EXPECT_NE(r.out.find(kOurOrganisation), std::string::npos) << r.out;
                EXPECT_NE(r.out.find(FilterStandin::defaultPageBody("https://" + *c.filteredHost + "/odd")),
                          std::string::npos)
                    << r.out;
            } else {
                EXPECT_EQ(r.out.find(kOurOrganisation), std::string::npos) << r.out;
            }
            EXPECT_EQ(path.world.filter.pageRequests().size(), filtered) << path.world.filter.lastRejection();
        }
        EXPECT_EQ(origin.requestCount(), 0u);
    });
}

// A name in the tunnel set passes untouched: the client completes its handshake with the origin
// (the test CA's certificate for localhost, which our store never issues) and talks to it.
// From a filtered child's account: a server name and a Host field with a trailing dot and
// capitals reach the filter server as the one canonical name, so its exact rule for the name
// holds.
TEST_F(FilterPathTLSTest, ATrailingDotNameReachesTheFilterServerAsTheCanonicalName) {
    test::runInNamespace(host, [&] {
        TLSPath path;
        ASSERT_TRUE(path.start());
        constexpr std::int64_t kChild = 65534;
        path.world.mapUid(kChild);
        const std::string blocked = "https://blocked.example.test/page";
        path.world.filter.setPage(blocked, FilterStandin::PageScript(FilterStandin::PageMode::kBlock));
        const char* hosts[] = {"BLOCKED.example.test.", "blocked.example.test"};
        std::size_t asked = 0;
        for (const char* hostField : hosts) {
            SCOPED_TRACE(hostField);
            test::ChildOptions child;
            child.uid = static_cast<uid_t>(kChild);
            child.gid = 65534;
            child.input = std::string("GET /page HTTP/1.1\r\nHost: ") + hostField + "\r\nConnection: close\r\n\r\n";
            auto r =
                test::ChildProcess::run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(path.port),
                                         "-servername", "BLOCKED.example.test.", "-ign_eof"},
                                        child, 30s);
            EXPECT_NE(r.out.find(FilterStandin::blockPageBody(blocked)), std::string::npos) << r.out;
            const auto seen = path.world.filter.pageRequests();
            ASSERT_EQ(seen.size(), ++asked) << path.world.filter.lastRejection();
            EXPECT_EQ(seen.back().address, blocked);
            EXPECT_EQ(seen.back().request.header("Host"), "blocked.example.test");
        }
    });
}

TEST_F(FilterPathTLSTest, RelayedConnectionShowsTheOriginsCertificate) {
    test::runInNamespace(host, [&] {
        auto options = OriginStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        options.server.port = 443;
        OriginStandin origin(options);
        ASSERT_TRUE(origin.start());
        TLSPath path;
        ASSERT_TRUE(path.start());

        test::ChildOptions input;
        input.input = "GET /through HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        auto r = test::ChildProcess::run(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(path.port), "-servername", kRelayedName,
             "-CAfile", test::pkiFile("ca.pem"), "-verify_return_error", "-ign_eof"},
            input, 30s);
        ASSERT_TRUE(r.succeeded()) << r.describe() << r.out;
        EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("CN = Kavlo Test CA"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(kOurOrganisation), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(OriginStandin::pageBody("/through")), std::string::npos) << r.out;
        EXPECT_EQ(origin.requestCount(), 1u);
        EXPECT_TRUE(path.world.filter.pageRequests().empty());
    });
}

TEST_F(FilterPathTLSTest, HundredMiBThroughTheRelayArriveIntact) {
    test::runInNamespace(host, [&] {
        auto options = OriginStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        options.server.port = 443;
        options.largeBytes = kRelayBytes;
        OriginStandin origin(options);
        ASSERT_TRUE(origin.start());
        TLSPath path;
        ASSERT_TRUE(path.start());

        const std::string file = path.world.root.under("/download").string();
        auto r =
            test::ChildProcess::run({"curl", "-sS", "--max-time", "80", "--cacert", test::pkiFile("ca.pem"), "-o", file,
                                     "-w", "%{http_code}", "https://localhost:" + std::to_string(path.port) + "/large"},
                                    {}, 90s);
        ASSERT_TRUE(r.succeeded()) << r.describe();
        EXPECT_EQ(r.out, "200");
        EXPECT_EQ(sha256OfFile(file), sha256OfRepeated('x', kRelayBytes));
    });
}

// ---- flow control ------------------------------------------------------------------------------

// A blocking socket end that sends the pattern and counts what the kernel took, or reads and
// checks it.
struct StreamEnd {
    int fd = -1;
    std::atomic<std::uint64_t> sent{0};

    ~StreamEnd() {
        if (fd >= 0) ::close(fd);
    }
    void sendPattern(std::uint64_t total) {
        std::vector<std::uint8_t> piece(64 * 1024);
        for (std::uint64_t at = 0; at < total;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - at));
            for (std::size_t i = 0; i < n; ++i) piece[i] = patternAt(at + i);
            const ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
            if (w <= 0) return;
            at += static_cast<std::uint64_t>(w);
            sent.store(at);
        }
    }
    // Exactly `n` bytes; false on an early end.
    bool readExactly(std::size_t n, std::string& out) {
        out.resize(n);
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // Reads to the end; the count of bytes that matched the pattern before the first mismatch,
    // and the total.
    std::pair<std::uint64_t, std::uint64_t> readPatternToEnd() {
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t total = 0, good = 0;
        bool intact = true;
        for (;;) {
            const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (r <= 0) break;
            for (ssize_t i = 0; i < r && intact; ++i) {
                if (buffer[static_cast<std::size_t>(i)] != patternAt(total + static_cast<std::uint64_t>(i))) {
                    intact = false;
                    good = total + static_cast<std::uint64_t>(i);
                }
            }
            total += static_cast<std::uint64_t>(r);
        }
        return {intact ? total : good, total};
    }
};

// Waits until `count` stops growing (a second without change); its value then.
std::uint64_t settledValue(const std::atomic<std::uint64_t>& count, std::uint64_t ceiling) {
    std::uint64_t last = count.load();
    int still = 0;
    for (int i = 0; i < 300 && still < 10 && last < ceiling; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t now = count.load();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

int listenOn443() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct FlowCase {
    const char* name;
    bool originSends;  // else the client sends and the origin holds back
    friend void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }
};

// Starts the TLS path and a tunnel through it to an origin on port 443: the client's
// ClientHello names a relayed name and reaches the origin as it was sent.
::testing::AssertionResult openTunnel(TLSPath& path, StreamEnd& client, StreamEnd& origin) {
    const int listener = listenOn443();
    if (listener < 0) return ::testing::AssertionFailure() << "port 443: " << std::strerror(errno);
    if (!path.start()) return ::testing::AssertionFailure() << "the TLS path did not start";
    client.fd = connectTo(path.port);
    if (client.fd < 0) return ::testing::AssertionFailure() << "no connection to the TLS listener";
    const std::string hello = clientHello(kRelayedName);
    if (::send(client.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        return ::testing::AssertionFailure() << "the ClientHello was not sent";
    timeval limit{30, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    origin.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (origin.fd < 0) return ::testing::AssertionFailure() << "the relay never reached the origin";
    for (int fd : {client.fd, origin.fd}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string relayedHello;
    if (!origin.readExactly(hello.size(), relayedHello) || relayedHello != hello)
        return ::testing::AssertionFailure() << "the ClientHello is not relayed as it came";
    return ::testing::AssertionSuccess();
}

class RelayFlowTest : public FilterPathTLSTest, public ::testing::WithParamInterface<FlowCase> {};

// While one end of a relayed connection does not read, the other end's sends stall after a few
// MiB: the service holds only what the kernel buffers and one piece per direction. Once the
// slow end reads, every byte arrives in order.
TEST_P(RelayFlowTest, SlowReaderStallsTheSenderThenGetsEverything) {
    const FlowCase c = GetParam();
    test::runInNamespace(host, [&] {
        // Small kernel buffers in this namespace, so what stays in flight is the service's part.
        for (const char* setting : {"net.ipv4.tcp_rmem=4096 131072 1048576", "net.ipv4.tcp_wmem=4096 16384 1048576"}) {
            auto r = host.run({"sysctl", "-w", setting});
            ASSERT_TRUE(r.succeeded()) << r.describe();
        }
        TLSPath path;
        StreamEnd client, origin;
        ASSERT_TRUE(openTunnel(path, client, origin));

        StreamEnd& sender = c.originSends ? origin : client;
        StreamEnd& reader = c.originSends ? client : origin;
        std::thread sending([&] {
            sender.sendPattern(kRelayBytes);
            ::shutdown(sender.fd, SHUT_WR);
        });
        const std::uint64_t stalledAt = settledValue(sender.sent, kRelayBytes);
        EXPECT_LT(stalledAt, 16 * kMiB) << "the sender was never held back";

        const auto [intact, total] = reader.readPatternToEnd();
        sending.join();
        EXPECT_EQ(total, kRelayBytes);
        EXPECT_EQ(intact, kRelayBytes) << "the stream differs from byte " << intact;
    });
}

INSTANTIATE_TEST_SUITE_P(Directions, RelayFlowTest,
                         ::testing::Values(FlowCase{"ClientDoesNotRead", true}, FlowCase{"OriginDoesNotRead", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An upload through the plain listener to a site that does not read: the client's sends stall
// after a few MiB (the kernel's buffers and one piece in the service), and once the site reads,
// every byte arrives in order.
TEST_F(FilterPathTLSTest, UploadToASiteThatDoesNotReadHoldsTheClientBack) {
    test::runInNamespace(host, [&] {
        for (const char* setting : {"net.ipv4.tcp_rmem=4096 131072 1048576", "net.ipv4.tcp_wmem=4096 16384 1048576"}) {
            auto r = host.run({"sysctl", "-w", setting});
            ASSERT_TRUE(r.succeeded()) << r.describe();
        }
        const int listener = listenOn443();
        ASSERT_GE(listener, 0) << std::strerror(errno);
        TLSPath path;
        ASSERT_TRUE(path.start());
        auto config = std::make_shared<HTTPConfiguration>();
        config->setProcessInfoHeader(true);
        config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        config->setResponseContext(path.world.context);
        HTTPServerPtr server = HTTPServer::create();
        ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, config).has_value());
        ASSERT_FALSE(server->start().has_value());
        // The site is reached directly, so the body goes straight to it.
        const std::string site = "127.0.0.1:443";
        HTTPMessage answer = HTTPMessage::initResponseWithStatusCode(302, "Found", kHTTPVersion1_1);
        answer.setHeaderField("Kavlo-Access-Redirect", "max-age=600,match=http://" + site + "/");
        path.world.cache->cacheRequest(FilterPathWorld::request("POST", "/", site), answer);

        StreamEnd client, origin;
        client.fd = connectTo(static_cast<std::uint16_t>(config->port()));
        ASSERT_GE(client.fd, 0);
        const std::string header =
            "POST /up HTTP/1.1\r\nHost: " + site + "\r\nContent-Length: " + std::to_string(kRelayBytes) + "\r\n\r\n";
        ASSERT_EQ(::send(client.fd, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
        timeval limit{30, 0};
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        origin.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(origin.fd, 0) << "the request never reached the site";
        ::setsockopt(origin.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The header went up: from here on every body piece goes as it comes.
        std::string relayed;
        while (relayed.find("\r\n\r\n") == std::string::npos) {
            char c;
            ASSERT_EQ(::recv(origin.fd, &c, 1, 0), 1) << "the request header did not come";
            relayed.push_back(c);
        }

        std::thread sending([&] { client.sendPattern(kRelayBytes); });
        const std::uint64_t stalledAt = settledValue(client.sent, kRelayBytes);
        EXPECT_LT(stalledAt, 16 * kMiB) << "the client was never held back";
        std::string body;
        ASSERT_TRUE(origin.readExactly(static_cast<std::size_t>(kRelayBytes), body));
        sending.join();
        std::uint64_t intact = 0;
        while (intact < body.size() && static_cast<std::uint8_t>(body[intact]) == patternAt(intact)) ++intact;
        EXPECT_EQ(intact, kRelayBytes) << "the body differs from byte " << intact;
        server.reset();
    });
}

class TunnelHalfCloseTest : public FilterPathTLSTest, public ::testing::WithParamInterface<FlowCase> {};

// One end of a tunnel finishes sending and shuts its write half: the other end gets everything
// and the end, and may still answer on the open direction; its answer and its own end reach the
// first end. (The case's sender ends first.)
TEST_P(TunnelHalfCloseTest, AnEndingSideStillGetsTheAnswer) {
    const FlowCase c = GetParam();
    test::runInNamespace(host, [&] {
        TLSPath path;
        StreamEnd client, origin;
        ASSERT_TRUE(openTunnel(path, client, origin));

        StreamEnd& first = c.originSends ? origin : client;
        StreamEnd& second = c.originSends ? client : origin;
        std::thread sending([&] {
            first.sendPattern(4 * kMiB);
            ::shutdown(first.fd, SHUT_WR);
        });
        const auto [intact, total] = second.readPatternToEnd();
        sending.join();
        EXPECT_EQ(total, 4 * kMiB);
        EXPECT_EQ(intact, 4 * kMiB);
        const std::string answer = "the answer after the end";
        ASSERT_EQ(::send(second.fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
        ::shutdown(second.fd, SHUT_WR);
        std::string got;
        EXPECT_TRUE(first.readExactly(answer.size(), got)) << "the answer was lost";
        EXPECT_EQ(got, answer);
        char more;
        EXPECT_EQ(::recv(first.fd, &more, 1, 0), 0) << "the answer's end did not follow";
    });
}

INSTANTIATE_TEST_SUITE_P(Directions, TunnelHalfCloseTest,
                         ::testing::Values(FlowCase{"ClientEndsFirst", false}, FlowCase{"OriginEndsFirst", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavlo
