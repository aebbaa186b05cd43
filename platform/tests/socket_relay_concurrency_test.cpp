// The relay between two plain sockets on one strand: large streams with a slow reader stay
// bounded, each direction's end reaches the other peer as a half-close, bytes received before the
// relay go first, a reset on either side ends both, a TLS start while relaying is ignored, and an
// idle relay times out on the clock.
// Spliced and copied alike. Also built with ThreadSanitizer.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include "platform/net/IoContext.h"
#include "platform/tests/async_socket_test_support.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

using test::Listener;
using test::SocketEvent;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kRelayBound = 2 * 262144;  // one chunk per direction

// What the two relayed sockets report, on their strand.
struct Ends : AsyncSocketDelegate {
    std::atomic<int> connected{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> errors{0};
    std::atomic<int> timeouts{0};
    void socketDidConnectToHost(AsyncSocket&, const std::string&, std::uint16_t) override { ++connected; }
    void socketDidDisconnect(AsyncSocket&, const OptError& error) override {
        if (error) ++errors;
        if (error && error->code == urlerror::kTimedOut) ++timeouts;
        ++disconnects;
    }
};

int listenRaw(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

int acceptRaw(int listener) {
    timeval limit{20, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return fd;
}

void sendPattern(int fd, std::size_t total, unsigned seed) {
    const std::string block = test::randomText(kMiB, seed);
    for (std::size_t sent = 0; sent < total;) {
        const std::size_t n = std::min(block.size(), total - sent);
        if (!test::rawWrite(fd, block.data(), n)) return;
        sent += n;
    }
}

// Reads to the end in small pieces (a slow reader); returns how many bytes came and how many of
// them matched the pattern before the first difference.
std::pair<std::size_t, std::size_t> readPattern(int fd, unsigned seed) {
    const std::string block = test::randomText(kMiB, seed);
    std::size_t total = 0, intact = 0;
    bool same = true;
    char buf[4096];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        for (ssize_t k = 0; k < r; ++k) {
            if (same && buf[k] != block[(total + static_cast<std::size_t>(k)) % block.size()]) same = false;
            if (same) ++intact;
        }
        total += static_cast<std::size_t>(r);
    }
    return {total, intact};
}

// peerA -- [a] relay [b] -- peerB, a and b on one strand.
struct RelayWorld {
    IoContextPtr io = IoContext::create(4, "RelayTest");
    ClockPtr clock;
    std::shared_ptr<Ends> ends = std::make_shared<Ends>();
    std::unique_ptr<Listener> listener;
    AsyncSocketPtr a, b;
    ExecutorPtr strand;
    int peerA = -1, peerB = -1, rawListener = -1;

    explicit RelayWorld(ClockPtr c = nullptr) : clock(std::move(c)) {}

    bool open(std::size_t smallBuffer = 0) {
        listener = std::make_unique<Listener>(io, clock);
        peerA = test::rawConnect("127.0.0.1", listener->port);
        if (peerA < 0) return false;
        a = listener->rec->next(SocketEvent::kAccepted).accepted;
        if (!a) return false;
        strand = a->socketQueue();
        a->setDelegate(std::weak_ptr<AsyncSocketDelegate>(ends), strand);
        std::uint16_t port = 0;
        rawListener = listenRaw(port);
        if (rawListener < 0) return false;
        b = AsyncSocket::create(nullptr, strand, io, clock);
        b->setDelegate(std::weak_ptr<AsyncSocketDelegate>(ends), strand);
        if (b->connectToHost("127.0.0.1", port, 20)) return false;
        peerB = acceptRaw(rawListener);
        if (peerB < 0 || !test::eventually([&] { return ends->connected.load() == 1; })) return false;
        if (smallBuffer) {
            // The reader's side takes little at a time, so the sender is held back often.
            int size = static_cast<int>(smallBuffer);
            ::setsockopt(peerB, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        return true;
    }

    template <class F>
    auto onStrand(F f) -> decltype(f()) {
        std::promise<decltype(f())> result;
        strand->post([&] { result.set_value(f()); });
        auto future = result.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    bool relay(AsyncSocket::RelayOptions options) {
        return onStrand([&] { return a->relayWith(b, options); });
    }

    ~RelayWorld() {
        for (int fd : {peerA, peerB, rawListener})
            if (fd >= 0) ::close(fd);
        if (strand) {
            onStrand([&] {
                a->setDelegate(nullptr, nullptr);
                if (b) b->setDelegate(nullptr, nullptr);
                return true;
            });
        }
        a.reset();
        b.reset();
        listener.reset();
    }
};

struct RelayCase {
    const char* name;
    bool kernelCopy;
    friend void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }
};

class SocketRelayTest : public ::testing::TestWithParam<RelayCase> {};

// 10 MiB one way to a reader that takes 4 KiB at a time, its end as a half-close; then the
// reader answers on the still open other direction and ends too. The relay never holds more
// than a chunk each way, and what was received before the relay began goes first.
TEST_P(SocketRelayTest, LargeStreamToASlowReaderStaysBoundedAndHalfClosesBothWays) {
    RelayWorld w;
    ASSERT_TRUE(w.open(16384));
    // A few bytes in a's buffer already (a pre-read leaves them there).
    const std::string first = test::randomText(kMiB, 3).substr(0, 5);
    ASSERT_TRUE(test::rawWrite(w.peerA, first));
    auto rec = test::RecordingDelegate::make("preread");
    rec->attach(*w.a);
    w.a->prereadDataToLength(first.size(), 20, 1);
    EXPECT_EQ(test::text(rec->next(SocketEvent::kPreread).data), first);
    w.onStrand([&] {
        w.a->setDelegate(std::weak_ptr<AsyncSocketDelegate>(w.ends), w.strand);
        return true;
    });
    ASSERT_TRUE(w.relay({-1, GetParam().kernelCopy}));

    constexpr std::size_t kTotal = 10 * kMiB;
    std::thread sender([&] {
        // The pattern continues from the five bytes sent before.
        const std::string block = test::randomText(kMiB, 3);
        std::size_t sent = first.size();
        while (sent < kTotal) {
            const std::size_t offset = sent % block.size();
            const std::size_t n = std::min(block.size() - offset, kTotal - sent);
            if (!test::rawWrite(w.peerA, block.data() + offset, n)) break;
            sent += n;
        }
        ::shutdown(w.peerA, SHUT_WR);
    });
    const auto [total, intact] = readPattern(w.peerB, 3);
    sender.join();
    EXPECT_EQ(total, kTotal);
    EXPECT_EQ(intact, kTotal) << "the stream differs from byte " << intact;

    // The other direction is still open: the reader answers, then ends.
    ASSERT_TRUE(test::rawWrite(w.peerB, "answer"));
    ::shutdown(w.peerB, SHUT_WR);
    EXPECT_EQ(test::rawReadToEnd(w.peerA), "answer");

    ASSERT_TRUE(test::eventually([&] { return w.ends->disconnects.load() == 2; }));
    const auto stats = w.a->relayStats();
    EXPECT_EQ(stats.bytesIn, kTotal);
    EXPECT_EQ(stats.bytesOut, 6u);
    EXPECT_EQ(w.b->relayStats().bytesIn, 6u);
    EXPECT_LE(stats.peakHeld, kRelayBound);
    EXPECT_GT(stats.peakHeld, 0u);
    EXPECT_EQ(stats.spliced, GetParam().kernelCopy);
    w.onStrand([&] {
        EXPECT_TRUE(w.a->isDisconnected());
        EXPECT_TRUE(w.b->isDisconnected());
        return true;
    });
}

// The far side ends first: its end reaches the near peer, which may still send.
TEST_P(SocketRelayTest, TheOtherSideMayEndFirst) {
    RelayWorld w;
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.relay({-1, GetParam().kernelCopy}));
    ASSERT_TRUE(test::rawWrite(w.peerB, "bye"));
    ::shutdown(w.peerB, SHUT_WR);
    EXPECT_EQ(test::rawReadToEnd(w.peerA), "bye");
    std::thread sender([&] {
        sendPattern(w.peerA, 3 * kMiB, 9);
        ::shutdown(w.peerA, SHUT_WR);
    });
    const auto [total, intact] = readPattern(w.peerB, 9);
    sender.join();
    EXPECT_EQ(total, 3 * kMiB);
    EXPECT_EQ(intact, 3 * kMiB);
    ASSERT_TRUE(test::eventually([&] { return w.ends->disconnects.load() == 2; }));
}

// A reset on either side in the middle of a stream ends the relay: both sockets report one
// disconnect with an error, and the other peer's connection ends too.
TEST_P(SocketRelayTest, AResetOnEitherSideEndsBoth) {
    for (bool resetNear : {false, true}) {
        SCOPED_TRACE(resetNear ? "the sender resets" : "the receiver resets");
        RelayWorld w;
        ASSERT_TRUE(w.open());
        ASSERT_TRUE(w.relay({-1, GetParam().kernelCopy}));
        ASSERT_TRUE(test::rawWrite(w.peerA, std::string(100000, 'x')));
        EXPECT_EQ(test::rawRead(w.peerB, 100000).size(), 100000u);
        int& resetting = resetNear ? w.peerA : w.peerB;
        int& surviving = resetNear ? w.peerB : w.peerA;
        linger hard{1, 0};
        ::setsockopt(resetting, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(resetting);
        resetting = -1;
        ASSERT_TRUE(test::eventually([&] { return w.ends->disconnects.load() == 2; }));
        EXPECT_EQ(w.ends->errors.load(), 2);
        char c;
        EXPECT_LE(::recv(surviving, &c, 1, 0), 0) << "the surviving peer's connection stays open";
    }
}

// Once relaying, a TLS start on either socket is ignored like a read: no handshake bytes go to
// its peer, and the relay carries the peers' bytes on as they are, to both ends.
TEST_P(SocketRelayTest, ATlsStartWhileRelayingIsIgnored) {
    RelayWorld w;
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.relay({-1, GetParam().kernelCopy}));
    ASSERT_TRUE(test::rawWrite(w.peerA, "before"));
    EXPECT_EQ(test::rawRead(w.peerB, 6), "before");
    w.onStrand([&] {
        w.a->startTLS(TlsSettings::makeClient("relay.test"));
        w.b->startTLS(TlsSettings::makeClient("relay.test"));
        return true;
    });
    ASSERT_TRUE(test::rawWrite(w.peerB, "after"));
    EXPECT_EQ(test::rawRead(w.peerA, 5), "after");
    ASSERT_TRUE(test::rawWrite(w.peerA, "reply"));
    EXPECT_EQ(test::rawRead(w.peerB, 5), "reply");
    ::shutdown(w.peerA, SHUT_WR);
    ::shutdown(w.peerB, SHUT_WR);
    EXPECT_EQ(test::rawReadToEnd(w.peerA), "");
    EXPECT_EQ(test::rawReadToEnd(w.peerB), "");
    ASSERT_TRUE(test::eventually([&] { return w.ends->disconnects.load() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Copies, SocketRelayTest,
                         ::testing::Values(RelayCase{"Spliced", true}, RelayCase{"Buffered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketRelay, RefusesSocketsOnAnotherStrandAndLeavesThemAsTheyWere) {
    RelayWorld w;
    ASSERT_TRUE(w.open());
    AsyncSocketPtr elsewhere = AsyncSocket::create(nullptr, nullptr, w.io);
    std::uint16_t port = 0;
    int other = listenRaw(port);
    ASSERT_GE(other, 0);
    auto rec = test::RecordingDelegate::make();
    rec->attach(*elsewhere);
    ASSERT_FALSE(elsewhere->connectToHost("127.0.0.1", port, 20));
    int otherPeer = acceptRaw(other);
    ASSERT_GE(otherPeer, 0);
    rec->next(SocketEvent::kConnected);
    EXPECT_FALSE(w.onStrand([&] { return w.a->relayWith(elsewhere, {}); }));
    EXPECT_FALSE(w.onStrand([&] { return w.a->relayWith(w.a, {}); }));
    // Off the strand nothing is decided either.
    EXPECT_FALSE(w.a->relayWith(w.b, {}));
    // Both sockets still read and write as before.
    w.a->setDelegate(std::weak_ptr<AsyncSocketDelegate>(rec), rec->queue());
    w.a->readDataToLength(2, 20, 7);
    ASSERT_TRUE(test::rawWrite(w.peerA, "ok"));
    EXPECT_EQ(test::text(rec->next(SocketEvent::kRead).data), "ok");
    rec->queue()->sync([&] {
        w.a->setDelegate(std::weak_ptr<AsyncSocketDelegate>(w.ends), w.strand);
        elsewhere->setDelegate(nullptr, nullptr);
    });
    elsewhere.reset();
    ::close(otherPeer);
    ::close(other);
}

// A relay with nothing to carry times out on the clock, and only on it: one time-out armed,
// none fired before it is due.
TEST(SocketRelay, AnIdleRelayEndsAtItsTimeOut) {
    auto clock = std::make_shared<ManualClock>();
    RelayWorld w(clock);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.relay({30, true}));
    ASSERT_TRUE(test::eventually([&] {
        auto delays = clock->pendingDelays();
        return std::find(delays.begin(), delays.end(), 30.0) != delays.end();
    }));
    clock->advance(29);
    w.onStrand([] { return true; });
    EXPECT_EQ(w.ends->disconnects.load(), 0);
    clock->advance(2);
    ASSERT_TRUE(test::eventually([&] { return w.ends->disconnects.load() == 2; }));
    EXPECT_GE(w.ends->timeouts.load(), 1);
    EXPECT_EQ(test::rawReadToEnd(w.peerA), "");
    EXPECT_EQ(test::rawReadToEnd(w.peerB), "");
}

}  // namespace
}  // namespace kavlo
