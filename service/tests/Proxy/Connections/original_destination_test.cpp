// Where a TLS connection without a server name goes: the real redirector's rules send a user's
// port 443 to the TLS listener inside a private network namespace (the whole service runs in a
// forked child there, see InNamespace.h). A filtered user's nameless connection is closed: a
// relay to the address it really connected to would pass the filter by. Without a NAT entry
// there is nowhere to go either, and the connection closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/redirect/PacketFilter.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/tests/support/FilterPathWorld.h"
#include "service/tests/support/InNamespace.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using standin::OriginStandin;

constexpr std::int64_t kRedirectedUid = 65534;
constexpr const char* kOutside = "203.0.113.5";  // held on lo inside the namespace
constexpr std::uint16_t kTLSListenerPort = 60443;

// The TLS listener over the filtering world, as the service runs it, on the port the
// redirector's rules send 443 to.
struct RedirectedService {
    test::FilterPathWorld world{std::make_shared<ManualClock>(), false};
    HTTPConfigurationPtr config = std::make_shared<HTTPConfiguration>();
    HTTPServerPtr server;

    ~RedirectedService() { server.reset(); }

    bool start() {
        if (!world.start()) return false;
        world.mapUid(kRedirectedUid);
        // Without a server name nothing is terminated, so no certificate source is needed.
        config->setProcessInfoHeader(true);
        config->setSslConnection(true);
        config->setSslManager(
            std::make_shared<SSLConnectionManager>(world.user, nullptr, world.cache, "kavlo.invalid"));
        config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        config->setResponseContext(world.context);
        server = HTTPServer::create();
        return !server->listenOnPort(kTLSListenerPort, HTTPServer::kLoopbackInterface, config) && !server->start();
    }
};

// A ClientHello record without a server_name extension.
std::string namelessClientHello() {
    std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') +
                       std::string("\x00\x02\x13\x01\x01\x00\x00\x00", 8);
    std::string handshake =
        std::string("\x01\x00", 2) + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xFF) + body;
    return std::string("\x16\x03\x01", 3) + static_cast<char>(handshake.size() >> 8) +
           static_cast<char>(handshake.size() & 0xFF) + handshake;
}

class OriginalDestinationTest : public ::testing::Test {
protected:
    void SetUp() override { KAVLO_REQUIRE_TEST_HOST(host); }
    test::TestHost host;
};

TEST_F(OriginalDestinationTest, NamelessHelloOfAFilteredUserIsClosedNotRelayed) {
    test::runInNamespace(host, [&] {
        ASSERT_TRUE(host.run({"ip", "addr", "add", std::string(kOutside) + "/32", "dev", "lo"}).succeeded());
        auto options = OriginStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        options.server.host = kOutside;
        options.server.port = 443;
        OriginStandin origin(options);
        ASSERT_TRUE(origin.start());
        RedirectedService service;
        ASSERT_TRUE(service.start());

        PacketFilterOptions filterOptions;
        filterOptions.networkNamespaceFd = host.namespaceFd();
        auto redirector = KavloPacketFilter::create(std::make_shared<PacketFilter>(filterOptions));
        redirector->interceptUsersWithInterceptDataList({{kRedirectedUid, 443, kTLSListenerPort}});
        redirector->waitUntilIdle();
        ASSERT_EQ(redirector->status(), std::nullopt) << "the rules did not load";

        // The child's client, to an address and with no server name: no handshake completes,
        // the origin is never reached and the filter sees nothing to let through.
        test::ChildOptions client;
        client.uid = static_cast<uid_t>(kRedirectedUid);
        client.gid = 65534;
        client.input = "GET /outside HTTP/1.1\r\nHost: " + std::string(kOutside) + "\r\nConnection: close\r\n\r\n";
        auto r =
            host.run({"openssl", "s_client", "-connect", std::string(kOutside) + ":443", "-noservername", "-ign_eof"},
                     client, 30s);
        EXPECT_FALSE(r.succeeded()) << r.describe() << r.out;
        EXPECT_EQ(r.out.find("CN = Kavlo Test CA"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(OriginStandin::pageBody("/outside")), std::string::npos) << r.out;
        EXPECT_EQ(origin.requestCount(), 0u);
        EXPECT_TRUE(service.world.filter.pageRequests().empty());
    });
}

// A connection made straight to the listener carries no NAT entry: its destination is unknown,
// so it is closed, and nothing reaches a server on this host's port 443 (where a relay to the
// unspecified address would land).
TEST_F(OriginalDestinationTest, WithoutANatEntryTheConnectionIsClosedNotRelayed) {
    test::runInNamespace(host, [&] {
        const int sentinel = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(sentinel, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(443);
        ASSERT_EQ(::bind(sentinel, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(::listen(sentinel, 4), 0);
        RedirectedService service;
        ASSERT_TRUE(service.start());
        // The test process (root) is this connection's peer and owns a child profile too.
        service.world.mapUid(static_cast<std::int64_t>(::getuid()));

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in listener{};
        listener.sin_family = AF_INET;
        listener.sin_port = htons(kTLSListenerPort);
        listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&listener), sizeof listener), 0);
        const std::string hello = namelessClientHello();
        ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the connection was neither closed nor answered";
        ::close(fd);

        pollfd p{sentinel, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 500), 0) << "something connected to port 443";
        ::close(sentinel);
    });
}

}  // namespace
}  // namespace kavlo
