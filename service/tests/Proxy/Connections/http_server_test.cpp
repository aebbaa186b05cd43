// The listeners: refused configurations, listeners that start on their own (a busy port leaves the
// others accepting and is retried by the periodic sync), and connections that keep to their
// listener and leave the server's list when they end. Real sockets on loopback, ephemeral ports.

#include "service/KavloService/Proxy/Connections/HTTPServer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/tests/support/HTTPListenerTestSupport.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using test::RecordingContext;
using test::RecordingResponse;
using test::TestClient;

HTTPConfigurationPtr makeConfiguration(std::shared_ptr<RecordingContext> context) {
    auto config = std::make_shared<HTTPConfiguration>();
    config->setResponseClass(HTTPResponseClass::of<RecordingResponse>("RecordingResponse"));
    config->setResponseContext(std::move(context));
    return config;
}

// Holds a TCP port on 127.0.0.1 as another program would.
class PortBlocker {
public:
    PortBlocker() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortBlocker() { release(); }
    std::uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool served(std::uint16_t port, const std::string& target) {
    TestClient client;
    if (!client.connect(port) || !client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    auto reply = client.readReply();
    return reply && reply->find("GET " + target) != std::string::npos;
}

TEST(HTTPServerTest, ListenerWithoutAResponderClassIsRefusedAndNoListenerCannotStart) {
    auto server = HTTPServer::create();
    auto config = std::make_shared<HTTPConfiguration>();  // no responder class
    auto error = server->listenOnPort(8080, HTTPServer::kLoopbackInterface, config);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "KavloError");
    EXPECT_EQ(error->code, 120);
    EXPECT_EQ(error->localizedDescription(), "Response class for port:8080 is not kindof HTTPResponse");
    EXPECT_EQ(server->listenerCount(), 0u);

    error = server->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, 121);
    EXPECT_EQ(error->localizedDescription(), "No listen ports configured");
}

// A busy first port does not keep the other two closed; the periodic sync binds it once it is
// free, and reports the wait to its next try in the meantime.
TEST(HTTPServerTest, BusyPortLeavesTheOthersListeningAndIsRetriedBySync) {
    std::vector<std::string> errors;
    std::mutex logMutex;
    log::addCallbackSink(
        [&](log::Level, const std::string& m) {
            std::lock_guard lock(logMutex);
            errors.push_back(m);
        },
        log::kError);
    PortBlocker blocker;
    ASSERT_NE(blocker.port(), 0);

    auto clock = std::make_shared<ManualClock>();
    HTTPServer::Options options;
    options.clock = clock;
    auto server = HTTPServer::create(options);
    std::atomic<int> replans{0};
    server->setRequestUpdateBlock([&](SyncProtocol*) { ++replans; });

    std::vector<std::shared_ptr<RecordingContext>> contexts;
    std::vector<HTTPConfigurationPtr> configs;
    for (int i = 0; i < 3; ++i) {
        contexts.push_back(std::make_shared<RecordingContext>());
        configs.push_back(makeConfiguration(contexts.back()));
    }
    ASSERT_FALSE(server->listenOnPort(blocker.port(), HTTPServer::kLoopbackInterface, configs[0]));
    ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, configs[1]));
    ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, configs[2]));

    auto error = server->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(server->isListening(0));
    EXPECT_TRUE(server->isListening(1));
    EXPECT_TRUE(server->isListening(2));
    EXPECT_TRUE(served(static_cast<std::uint16_t>(configs[1]->port()), "/second"));
    EXPECT_TRUE(served(static_cast<std::uint16_t>(configs[2]->port()), "/third"));
    EXPECT_DOUBLE_EQ(server->nextSyncInterval(), 10.0);
    EXPECT_GE(replans.load(), 1);
    {
        std::lock_guard lock(logMutex);
        const std::string prefix = "Error listening to socket: " + std::to_string(blocker.port()) + " (";
        EXPECT_TRUE(
            std::any_of(errors.begin(), errors.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
    }
    log::resetSinks();

    blocker.release();
    clock->advance(4);
    server->sync();  // not due yet
    EXPECT_FALSE(server->isListening(0));
    EXPECT_DOUBLE_EQ(server->nextSyncInterval(), 6.0);

    clock->advance(6);
    server->sync();
    EXPECT_TRUE(server->isListening(0));  // the observers run after the sync on the server queue
    EXPECT_EQ(configs[0]->port(), blocker.port());
    EXPECT_TRUE(served(blocker.port(), "/first"));
    EXPECT_DOUBLE_EQ(server->nextSyncInterval(), HTTPServer::kSyncInterval);
    // Each listener's requests went to its own responders.
    EXPECT_EQ(contexts[0]->requests().size(), 1u);
    EXPECT_EQ(contexts[1]->requests().size(), 1u);
    EXPECT_EQ(contexts[1]->requests()[0].target, "/second");
    EXPECT_EQ(contexts[2]->requests()[0].target, "/third");
}

TEST(HTTPServerTest, EndedConnectionsLeaveTheListAndTheCountIsLogged) {
    std::vector<std::string> infos;
    std::mutex logMutex;
    log::addCallbackSink(
        [&](log::Level, const std::string& m) {
            std::lock_guard lock(logMutex);
            infos.push_back(m);
        },
        log::kInfo);
    auto context = std::make_shared<RecordingContext>();
    auto config = makeConfiguration(context);
    auto server = HTTPServer::create();
    ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, config));
    ASSERT_FALSE(server->start());
    const auto port = static_cast<std::uint16_t>(config->port());
    {
        TestClient a, b;
        ASSERT_TRUE(a.connect(port));
        ASSERT_TRUE(b.connect(port, /*ipv6=*/true) || b.connect(port));
        ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(b.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(a.readReply() && b.readReply());
        EXPECT_EQ(server->connectionCount(), 2u);
        server->sync();
        EXPECT_TRUE(context->waitFor([&] {
            std::lock_guard lock(logMutex);
            return std::find(infos.begin(), infos.end(), "Connection Count:2") != infos.end();
        }));
    }
    EXPECT_TRUE(context->waitFor([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(context->cleanups(), 2);
    log::resetSinks();
}

// What a burst of connections left with the allocator is given back once most of it has
// ended: once per burst, not per connection, and not for a handful.
TEST(HTTPServerTest, MemoryOfABurstIsGivenBackOnceItEnds) {
    auto context = std::make_shared<RecordingContext>();
    auto config = makeConfiguration(context);
    auto server = HTTPServer::create();
    ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, config));
    ASSERT_FALSE(server->start());
    const auto port = static_cast<std::uint16_t>(config->port());
    auto burst = [&](std::size_t count) {
        std::vector<int> fds;
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
        EXPECT_EQ(fds.size(), count);
        EXPECT_TRUE(test::eventually([&] { return server->connectionCount() == count; }));
        for (int fd : fds) ::close(fd);
        EXPECT_TRUE(test::eventually([&] { return server->connectionCount() == 0; }));
    };
    burst(HTTPServer::kBurstToGiveBack / 2);
    burst(HTTPServer::kBurstToGiveBack / 2);
    EXPECT_EQ(server->memoryGivenBack(), 0u);
    burst(HTTPServer::kBurstToGiveBack + 100);
    EXPECT_TRUE(test::eventually([&] { return server->memoryGivenBack() >= 1; }));
    // As the last quarter closed it may have been given back a second time; never per connection.
    EXPECT_LE(server->memoryGivenBack(), 2u);
}

TEST(HTTPServerTest, LoopbackListenerAcceptsOnIPv6Too) {
    auto context = std::make_shared<RecordingContext>();
    auto config = makeConfiguration(context);
    auto server = HTTPServer::create();
    ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, config));
    ASSERT_FALSE(server->start());
    TestClient client;
    if (!client.connect(static_cast<std::uint16_t>(config->port()), /*ipv6=*/true)) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(client.send("GET /six HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(context->requests()[0].url, "http://[::1]/six");
}

}  // namespace
}  // namespace kavlo
