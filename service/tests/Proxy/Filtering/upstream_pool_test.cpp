// The pool of idle upstream connections: what it hands out again, and what it never does
// (closed connections, connections idle too long, more than its bound, another target's).

#include "service/KavloService/Proxy/Filtering/UpstreamPool.h"

#include "platform/net/IoContext.h"
#include "platform/tests/async_socket_test_support.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

using test::Listener;
using test::RecordingDelegate;
using test::SocketEvent;

// Client sockets connected to one listener; the server ends stay open here until closed.
struct Connections {
    Listener listener;
    std::vector<AsyncSocketPtr> serverEnds;

    // On `strand` of `io` (null: a strand of its own on the shared pool).
    AsyncSocketPtr connect(const ExecutorPtr& strand = nullptr, IoContextPtr io = nullptr) {
        auto rec = RecordingDelegate::make("client");
        AsyncSocketPtr client = AsyncSocket::create(nullptr, strand, std::move(io));
        rec->attach(*client);
        EXPECT_FALSE(client->connectToHost("127.0.0.1", listener.port, 5));
        rec->next(SocketEvent::kConnected);
        serverEnds.push_back(listener.accept(RecordingDelegate::make("server")));
        client->setDelegate(nullptr, nullptr);
        return client;
    }
};

TEST(UpstreamPool, HandsBackOpenConnectionsOfTheirTargetOnly) {
    auto clock = std::make_shared<ManualClock>();
    UpstreamPool pool(clock, 2, 30);
    Connections c;
    AsyncSocketPtr a = c.connect(), b = c.connect(), d = c.connect();
    EXPECT_EQ(pool.take("tls|filter|443"), nullptr);
    pool.give("tls|filter|443", a);
    pool.give("tls|filter|443", b);
    pool.give("tls|filter|443", d);  // past the bound: the oldest (a) goes and closes
    EXPECT_EQ(pool.idleCount(), 2u);
    EXPECT_TRUE(test::eventually([&] { return a->isDisconnected(); }));
    EXPECT_EQ(pool.take("tls|other|443"), nullptr);
    EXPECT_EQ(pool.take("tls|filter|443"), d);  // the most recent first
    EXPECT_EQ(pool.take("tls|filter|443"), b);
    EXPECT_EQ(pool.take("tls|filter|443"), nullptr);
    EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(UpstreamPool, NeverHandsOutClosedOrStaleConnections) {
    auto clock = std::make_shared<ManualClock>();
    UpstreamPool pool(clock, 8, 30);
    Connections c;
    // The peer closes an idle one: its read-ahead notices, and the pool skips it.
    AsyncSocketPtr closedByPeer = c.connect();
    pool.give("t", closedByPeer);
    c.serverEnds.back()->disconnect();
    ASSERT_TRUE(test::eventually([&] { return closedByPeer->isDisconnected(); }));
    EXPECT_EQ(pool.take("t"), nullptr);

    AsyncSocketPtr old = c.connect();
    pool.give("t", old);
    clock->advance(31);
    EXPECT_EQ(pool.take("t"), nullptr);
    EXPECT_TRUE(test::eventually([&] { return old->isDisconnected(); })) << "a stale one is closed";

    AsyncSocketPtr fresh = c.connect();
    pool.give("t", fresh);
    clock->advance(29);
    EXPECT_EQ(pool.take("t"), fresh);
}

// A taker gets an idle connection working on its own thread when there is one, so its reads and
// writes need no hand-over to another thread; else the most recent.
TEST(UpstreamPool, PrefersAConnectionOnTheTakersThread) {
    auto io = IoContext::create(2, "PoolTest");
    ExecutorPtr first = io->makeStrand(), second = io->makeStrand();  // one on each thread
    UpstreamPool pool(std::make_shared<ManualClock>(), 8, 30);
    Connections c;
    AsyncSocketPtr onFirst = c.connect(first, io), onSecond = c.connect(second, io);
    ASSERT_TRUE(onFirst->sharesThreadWith(first));
    ASSERT_FALSE(onSecond->sharesThreadWith(first));
    pool.give("t", onFirst);
    pool.give("t", onSecond);
    EXPECT_EQ(pool.take("t", io->makeStrand()), onFirst) << "the next strand is on the first thread again";
    pool.give("t", onFirst);
    EXPECT_EQ(pool.take("t", second), onSecond);
    EXPECT_EQ(pool.take("t", second), onFirst) << "none on the taker's thread: the most recent";
    pool.give("t", onSecond);
    EXPECT_EQ(pool.take("t", IoContext::shared()->makeStrand()), onSecond) << "another pool's strand";
}

}  // namespace
}  // namespace kavlo
