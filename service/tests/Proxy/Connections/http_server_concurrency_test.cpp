// Many clients at once on one listener with peer identification: keep-alive requests, chunked
// bodies and abrupt closes from several threads, while the periodic sync runs. Every reply must
// answer its own request, and every connection must leave the server's list. Also built under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/tests/support/HTTPListenerTestSupport.h"

namespace kavlo {
namespace {

using test::RecordingContext;
using test::RecordingResponse;
using test::TestClient;

TEST(HTTPServerConcurrencyTest, ManyClientsKeepAliveChunkedAndAbruptCloses) {
    auto context = std::make_shared<RecordingContext>();
    context->reply = test::Reply::kPieces;
    auto config = std::make_shared<HTTPConfiguration>();
    config->setProcessInfoHeader(true);
    config->setResponseClass(HTTPResponseClass::of<RecordingResponse>("RecordingResponse"));
    config->setResponseContext(context);
    auto server = HTTPServer::create();
    ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, config));
    ASSERT_FALSE(server->start());
    const auto port = static_cast<std::uint16_t>(config->port());

    constexpr int kThreads = 8;
    constexpr int kConnections = 6;
    constexpr int kRequests = 4;
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    std::thread syncer([&] {
        while (!stop.load()) {
            server->sync();
            (void)server->connectionCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < kConnections; ++c) {
                TestClient client;
                if (!client.connect(port)) {
                    ++bad;
                    continue;
                }
                if (c % 3 == 2) {
                    // Half a request, then gone.
                    client.send("POST /cut HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
                    continue;
                }
                for (int r = 0; r < kRequests; ++r) {
                    const std::string target =
                        "/t" + std::to_string(t) + "c" + std::to_string(c) + "r" + std::to_string(r);
                    const std::string request =
                        r % 2 ? "POST " + target +
                                    " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                              : "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
                    const std::string method = r % 2 ? "POST " : "GET ";
                    auto reply = client.send(request) ? client.readReply() : std::nullopt;
                    if (reply && reply->find(method + target) != std::string::npos) {
                        ++good;
                    } else {
                        ++bad;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    syncer.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), kThreads * (kConnections - kConnections / 3) * kRequests);
    EXPECT_TRUE(context->waitFor([&] { return server->connectionCount() == 0; }, std::chrono::seconds(30)));
    // A client that left at once may be gone before it is looked up; every other one is found.
    for (const auto& request : context->requests()) {
        if (request.target != "/cut") {
            EXPECT_EQ(request.pid, static_cast<std::uint64_t>(getpid())) << request.target;
        }
    }
}

}  // namespace
}  // namespace kavlo
