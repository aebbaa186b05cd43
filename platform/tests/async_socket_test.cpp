// AsyncSocket over plain TCP on the loopback: listening, connecting, the read kinds, time-outs,
// closing, and the bound on what it buffers.

#include <sys/resource.h>

#include <fstream>

#include "platform/dispatch/Clock.h"
#include "platform/tests/async_socket_test_support.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/TcpSegments.h"

namespace kavlo {
namespace {

using test::bytes;
using test::Listener;
using test::RecordingDelegate;
using test::SocketEvent;
using test::text;

const Data kCRLF = bytes("\r\n");

bool hasIPv6Loopback() {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A connected pair: `client` is ours, `peer` a plain blocking socket.
struct RawPeerPair {
    Listener listener;
    std::shared_ptr<RecordingDelegate> rec = RecordingDelegate::make("server-side");
    AsyncSocketPtr socket;
    int peer = -1;

    explicit RawPeerPair(ClockPtr clock = nullptr, bool noDelay = false) : listener(nullptr, std::move(clock)) {
        peer = test::rawConnect("127.0.0.1", listener.port, noDelay);
        EXPECT_GE(peer, 0);
        socket = listener.accept(rec);
    }
    ~RawPeerPair() {
        socket.reset();
        if (peer >= 0) close(peer);
    }
};

TEST(AsyncSocketConnect, ClientAndListenerMeetAndEcho) {
    Listener listener;
    ASSERT_NE(listener.port, 0);
    EXPECT_TRUE(listener.socket->isListening());
    EXPECT_EQ(listener.socket->localHost(), "127.0.0.1");

    auto clientRec = RecordingDelegate::make("client");
    AsyncSocketPtr client = AsyncSocket::create();
    clientRec->attach(*client);
    ASSERT_FALSE(client->connectToHost("127.0.0.1", listener.port, 5));

    auto serverRec = RecordingDelegate::make("server");
    AsyncSocketPtr server = listener.accept(serverRec);
    ASSERT_TRUE(server);
    SocketEvent connected = clientRec->next(SocketEvent::kConnected);
    EXPECT_EQ(connected.host, "127.0.0.1");
    EXPECT_EQ(connected.port, listener.port);
    EXPECT_TRUE(client->isConnected());
    // Each side sees the other's address.
    EXPECT_EQ(server->connectedPort(), client->localPort());
    EXPECT_EQ(client->connectedPort(), server->localPort());
    EXPECT_GE(server->socketFD(), 0);
    int type = 0;
    socklen_t len = sizeof type;
    EXPECT_EQ(getsockopt(server->socketFD(), SOL_SOCKET, SO_TYPE, &type, &len), 0);

    client->writeData(bytes("hello\r\n"), 5, 7);
    server->readDataToData(kCRLF, 5, 100, 3);
    EXPECT_EQ(clientRec->next(SocketEvent::kWrote).tag, 7);
    SocketEvent got = serverRec->next(SocketEvent::kRead);
    EXPECT_EQ(text(got.data), "hello\r\n");
    EXPECT_EQ(got.tag, 3);

    server->writeData(bytes("back"), -1, 8);
    client->readDataToLength(4, 5, 9);
    EXPECT_EQ(text(clientRec->next(SocketEvent::kRead).data), "back");

    client->disconnect();
    EXPECT_FALSE(clientRec->next(SocketEvent::kDisconnected).error);  // closed by us: no error
    SocketEvent end = serverRec->next(SocketEvent::kDisconnected);
    // The server only learns of it through a read; it has read-ahead running since its read.
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->domain, kURLErrorDomain);
    EXPECT_EQ(end.error->code, urlerror::kNetworkConnectionLost);
    EXPECT_EQ(clientRec->violations(), 0);
    EXPECT_EQ(serverRec->violations(), 0);
}

TEST(AsyncSocketListen, IPv6AndBothLoopbacksShareOnePort) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    Listener v6(nullptr, nullptr, "::1");
    ASSERT_NE(v6.port, 0);
    int fd = test::rawConnect("::1", v6.port);
    ASSERT_GE(fd, 0);
    auto rec = RecordingDelegate::make();
    AsyncSocketPtr s = v6.accept(rec);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->isIPv6());
    EXPECT_EQ(s->connectedHost(), "::1");
    close(fd);

    // Both loopbacks on one port, and every interface on one dual-stack socket: an IPv4 peer
    // shows as its plain IPv4 address either way.
    for (const char* interface : {"localhost", ""}) {
        SCOPED_TRACE(interface);
        Listener both(nullptr, nullptr, interface);
        ASSERT_NE(both.port, 0);
        for (const char* host : {"127.0.0.1", "::1"}) {
            int c = test::rawConnect(host, both.port);
            ASSERT_GE(c, 0) << host;
            auto r = RecordingDelegate::make();
            AsyncSocketPtr a = both.accept(r);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->connectedHost(), host);
            close(c);
        }
    }
}

TEST(AsyncSocketListen, RefusalsAreReportedAtOnce) {
    Listener first;
    AsyncSocketPtr second = AsyncSocket::create();
    OptError inUse = second->acceptOnInterface("127.0.0.1", first.port);
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse->domain, kPOSIXErrorDomain);
    EXPECT_EQ(inUse->code, EADDRINUSE);
    EXPECT_FALSE(second->isListening());

    AsyncSocketPtr bad = AsyncSocket::create();
    OptError notAddress = bad->acceptOnInterface("not-an-address", 0);
    ASSERT_TRUE(notAddress);
    EXPECT_EQ(notAddress->code, EINVAL);

    // A socket serves one purpose: a listener cannot also connect.
    OptError busy = first.socket->connectToHost("127.0.0.1", 1, 1);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code, EISCONN);

    OptError noHost = AsyncSocket::create()->connectToHost("", 80, 1);
    ASSERT_TRUE(noHost);
    EXPECT_EQ(noHost->domain, kURLErrorDomain);
}

TEST(AsyncSocketConnect, FailuresCarryTheirURLCodes) {
    test::RefusedPort refused;
    const std::uint16_t closedPort = refused.port();

    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        int code;
    } cases[] = {
        {"refused", "127.0.0.1", closedPort, urlerror::kCannotConnectToHost},
        {"unknown host", "no-such-host.invalid", 80, urlerror::kCannotFindHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = RecordingDelegate::make();
        AsyncSocketPtr s = AsyncSocket::create();
        rec->attach(*s);
        ASSERT_FALSE(s->connectToHost(c.host, c.port, 10));
        SocketEvent end = rec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->domain, kURLErrorDomain);
        EXPECT_EQ(end.error->code, c.code);
        EXPECT_EQ(rec->count(SocketEvent::kConnected), 0u);
    }
}

TEST(AsyncSocketConnect, TimeOutFiresOnTheInjectedClock) {
    // A listener whose accept queue is full drops further handshakes, so a connect hangs.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }

    auto clock = std::make_shared<ManualClock>();
    auto rec = RecordingDelegate::make();
    AsyncSocketPtr s = AsyncSocket::create(nullptr, nullptr, nullptr, clock);
    rec->attach(*s);
    ASSERT_FALSE(s->connectToHost("127.0.0.1", port, 15));
    ASSERT_TRUE(test::eventually([&] { return clock->pendingCount() == 1; }));
    clock->advance(14.5);
    rec->drain();
    EXPECT_EQ(rec->count(SocketEvent::kDisconnected), 0u);
    clock->advance(0.5);
    SocketEvent end = rec->next(SocketEvent::kDisconnected);
    if (rec->count(SocketEvent::kConnected) > 0) GTEST_SKIP() << "this kernel completed the connect anyway";
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->domain, kURLErrorDomain);
    EXPECT_EQ(end.error->code, urlerror::kTimedOut);
    for (int f : fillers) close(f);
    close(lfd);
}

// The same stream, cut into segments in different ways, reads the same.
TEST(AsyncSocketRead, KindsQueueInOrderWhateverTheSegments) {
    const std::string stream = "GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY0123456789tail";
    for (bool oneBytePerSegment : {false, true}) {
        SCOPED_TRACE(oneBytePerSegment ? "one byte per segment" : "one write");
        RawPeerPair pair(nullptr, true);
        ASSERT_TRUE(pair.socket);
        auto& s = *pair.socket;
        s.readDataToData(kCRLF, -1, 100, 1);
        s.readDataToData(kCRLF, -1, 100, 2);
        s.readDataToData(kCRLF, -1, 100, 3);
        s.prereadDataToLength(4, -1, 4);
        s.readDataToLength(14, -1, 5);
        s.readDataWithTimeout(-1, 6, 2);
        s.readDataWithTimeout(-1, 7);
        if (oneBytePerSegment) {
            for (char c : stream) ASSERT_TRUE(test::rawWrite(pair.peer, &c, 1));
        } else {
            ASSERT_TRUE(test::rawWrite(pair.peer, stream));
        }
        std::vector<std::pair<long, std::string>> expected = {
            {1, "GET / HTTP/1.1\r\n"}, {2, "Host: x\r\n"}, {3, "\r\n"}, {5, "BODY0123456789"}, {6, "ta"}};
        for (const auto& [tag, want] : expected) {
            SocketEvent e = pair.rec->next(SocketEvent::kRead);
            EXPECT_EQ(e.tag, tag);
            EXPECT_EQ(text(e.data), want);
        }
        SocketEvent pre = pair.rec->next(SocketEvent::kPreread);
        EXPECT_EQ(pre.tag, 4);
        EXPECT_EQ(text(pre.data), "BODY");
        // "Whatever is available" gives at least one byte and the rest as it comes.
        std::string rest = text(pair.rec->next(SocketEvent::kRead).data);
        for (long tag = 8; rest.size() < 2; ++tag) {
            pair.socket->readDataWithTimeout(-1, tag);
            rest += text(pair.rec->next(SocketEvent::kRead).data);
        }
        EXPECT_EQ(rest, "il");
        // Reads arrive in the order they were queued.
        long last = 0;
        for (const auto& e : pair.rec->events()) {
            if (e.type != SocketEvent::kRead && e.type != SocketEvent::kPreread) continue;
            EXPECT_GT(e.tag, last);
            last = e.tag;
        }
        EXPECT_EQ(pair.rec->violations(), 0);
    }
}

TEST(AsyncSocketRead, DelimiterReadsKeepTheirMaximum) {
    struct Case {
        const char* name;
        std::string sent;
        std::size_t max;
        bool ok;
    } cases[] = {
        {"line exactly at the maximum", "12345678\r\n", 10, true},
        {"line one byte over", "123456789\r\n", 10, false},
        {"no delimiter and more than the maximum", std::string(64, 'x'), 10, false},
        {"delimiter split at the maximum", "12345678\r", 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeerPair pair;
        ASSERT_TRUE(pair.socket);
        pair.socket->readDataToData(kCRLF, -1, c.max, 1);
        ASSERT_TRUE(test::rawWrite(pair.peer, c.sent));
        if (c.ok) {
            EXPECT_EQ(text(pair.rec->next(SocketEvent::kRead).data), c.sent);
            continue;
        }
        if (c.sent.back() == '\r') {
            ASSERT_TRUE(test::rawWrite(pair.peer, "\n"));
        }
        SocketEvent end = pair.rec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->domain, kURLErrorDomain);
        EXPECT_EQ(end.error->code, urlerror::kDataLengthExceedsMaximum);
        EXPECT_EQ(pair.rec->count(SocketEvent::kRead), 0u);
        // The socket is closed: the peer sees the end.
        char b;
        EXPECT_LE(recv(pair.peer, &b, 1, 0), 0);
    }
}

TEST(AsyncSocketRead, PrereadLeavesBytesAndShowsWhatCameBeforeAClose) {
    RawPeerPair pair;
    ASSERT_TRUE(pair.socket);
    pair.socket->prereadDataToLength(3, -1, 1);
    pair.socket->prereadDataToLength(6, -1, 2);
    pair.socket->readDataToLength(2, -1, 3);
    pair.socket->prereadDataToLength(10, -1, 4);
    ASSERT_TRUE(test::rawWrite(pair.peer, "abcdefgh"));
    EXPECT_EQ(text(pair.rec->next(SocketEvent::kPreread).data), "abc");
    EXPECT_EQ(text(pair.rec->next(SocketEvent::kPreread).data), "abcdef");
    EXPECT_EQ(text(pair.rec->next(SocketEvent::kRead).data), "ab");
    shutdown(pair.peer, SHUT_WR);
    // Only 6 of the 10 came before the close.
    SocketEvent partial = pair.rec->next(SocketEvent::kPreread);
    EXPECT_EQ(partial.tag, 4);
    EXPECT_EQ(text(partial.data), "cdefgh");
    SocketEvent end = pair.rec->next(SocketEvent::kDisconnected);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->code, urlerror::kNetworkConnectionLost);
}

TEST(AsyncSocketRead, DataBeforeThePeersCloseIsStillRead) {
    RawPeerPair pair;
    ASSERT_TRUE(pair.socket);
    pair.socket->readDataToData(kCRLF, -1, 100, 1);
    ASSERT_TRUE(test::rawWrite(pair.peer, "one\r\ntwo\r\nthr"));
    shutdown(pair.peer, SHUT_WR);
    EXPECT_EQ(text(pair.rec->next(SocketEvent::kRead).data), "one\r\n");
    // The close has been seen by now; what was received before it still reads.
    pair.rec->drain();
    pair.socket->readDataToData(kCRLF, -1, 100, 2);
    EXPECT_EQ(text(pair.rec->next(SocketEvent::kRead).data), "two\r\n");
    pair.socket->readDataToData(kCRLF, -1, 100, 3);  // "thr" never ends
    SocketEvent end = pair.rec->next(SocketEvent::kDisconnected);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->code, urlerror::kNetworkConnectionLost);
    EXPECT_EQ(pair.rec->count(SocketEvent::kRead), 2u);
}

TEST(AsyncSocketTimeout, ReadTimerStartsWhenTheReadIsFirstInLine) {
    auto clock = std::make_shared<ManualClock>();
    RawPeerPair pair(clock);
    ASSERT_TRUE(pair.socket);
    pair.socket->readDataToLength(4, -1, 1);  // no time-out
    pair.socket->readDataToLength(4, 30, 2);
    pair.rec->drain();
    clock->advance(100);  // the second read is not running yet
    pair.rec->drain();
    EXPECT_EQ(pair.rec->count(SocketEvent::kDisconnected), 0u);

    ASSERT_TRUE(test::rawWrite(pair.peer, "1234"));
    EXPECT_EQ(pair.rec->next(SocketEvent::kRead).tag, 1);
    ASSERT_TRUE(test::eventually([&] { return clock->pendingCount() == 1; }));
    clock->advance(29);
    pair.rec->drain();
    EXPECT_EQ(pair.rec->count(SocketEvent::kDisconnected), 0u);
    clock->advance(1);
    SocketEvent end = pair.rec->next(SocketEvent::kDisconnected);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->domain, kURLErrorDomain);
    EXPECT_EQ(end.error->code, urlerror::kTimedOut);
    // Bytes sent after the close are never delivered.
    test::rawWrite(pair.peer, "5678");
    pair.rec->drain();
    EXPECT_EQ(pair.rec->count(SocketEvent::kRead), 1u);
    char b;
    EXPECT_LE(recv(pair.peer, &b, 1, 0), 0);
    EXPECT_EQ(pair.rec->violations(), 0);
}

TEST(AsyncSocketTimeout, ACompletedReadCancelsItsTimer) {
    auto clock = std::make_shared<ManualClock>();
    RawPeerPair pair(clock);
    ASSERT_TRUE(pair.socket);
    pair.socket->readDataToLength(2, 10, 1);
    ASSERT_TRUE(test::rawWrite(pair.peer, "ok"));
    pair.rec->next(SocketEvent::kRead);
    clock->advance(60);
    pair.rec->drain();
    EXPECT_EQ(pair.rec->count(SocketEvent::kDisconnected), 0u);
    EXPECT_TRUE(pair.socket->isConnected());
}

TEST(AsyncSocketTimeout, WriteThePeerNeverTakesTimesOut) {
    auto clock = std::make_shared<ManualClock>();
    RawPeerPair pair(clock);
    ASSERT_TRUE(pair.socket);
    // Far more than the kernel buffers hold; the peer reads nothing.
    pair.socket->writeData(Data(64 << 20, 'x'), 60, 1);
    ASSERT_TRUE(test::eventually([&] { return clock->pendingCount() == 1; }));
    clock->advance(60);
    SocketEvent end = pair.rec->next(SocketEvent::kDisconnected);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->code, urlerror::kTimedOut);
    EXPECT_EQ(pair.rec->count(SocketEvent::kWrote), 0u);
}

// On the system clock the time-outs are deadlines on the socket's strand behind one timer that
// is re-armed lazily; each still ends the socket once it passes, also after earlier deadlines
// were armed and disarmed under it.
TEST(AsyncSocketTimeout, SystemClockDeadlinesFire) {
    enum class Step { kReadTimesOut, kReadAfterACompletedOne, kWriteTimesOut };
    for (Step step : {Step::kReadTimesOut, Step::kReadAfterACompletedOne, Step::kWriteTimesOut}) {
        SCOPED_TRACE(static_cast<int>(step));
        RawPeerPair pair;
        ASSERT_TRUE(pair.socket);
        switch (step) {
            case Step::kReadTimesOut: pair.socket->readDataToLength(4, 0.05, 1); break;
            case Step::kReadAfterACompletedOne:
                // The first deadline passes unused; the timer wakes, finds the later one, waits on.
                pair.socket->readDataToLength(2, 0.05, 1);
                ASSERT_TRUE(test::rawWrite(pair.peer, "ok"));
                EXPECT_EQ(pair.rec->next(SocketEvent::kRead).tag, 1);
                pair.socket->readDataToLength(2, 0.3, 2);
                break;
            case Step::kWriteTimesOut: pair.socket->writeData(Data(64 << 20, 'x'), 0.1, 1); break;
        }
        SocketEvent end = pair.rec->next(SocketEvent::kDisconnected);
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->code, urlerror::kTimedOut);
        EXPECT_EQ(pair.rec->violations(), 0);
    }
}

TEST(AsyncSocketClose, DisconnectAfterWritingDeliversEveryByte) {
    for (bool peerSentUnreadData : {false, true}) {
        SCOPED_TRACE(peerSentUnreadData ? "with unread input" : "quiet peer");
        RawPeerPair pair;
        ASSERT_TRUE(pair.socket);
        // Unread input at close time makes a plain close reset the connection.
        if (peerSentUnreadData) {
            ASSERT_TRUE(test::rawWrite(pair.peer, std::string(200000, 'u')));
            pair.socket->readDataToLength(1, -1, 99);
            pair.rec->next(SocketEvent::kRead);
        }
        std::string expected;
        for (int i = 0; i < 12; ++i) {
            std::string piece = test::randomText(512 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            expected += piece;
            pair.socket->writeData(bytes(piece), -1, i);
        }
        pair.socket->disconnectAfterWriting();
        pair.socket->writeData(bytes("refused after the close was asked for"), -1, 100);
        std::string got = test::rawReadToEnd(pair.peer);
        close(pair.peer);  // our side waits for this before it counts as closed
        pair.peer = -1;
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        SocketEvent end = pair.rec->next(SocketEvent::kDisconnected);
        EXPECT_FALSE(end.error);
        EXPECT_EQ(pair.rec->count(SocketEvent::kWrote), 12u);
        for (const auto& e : pair.rec->events())
            if (e.type == SocketEvent::kWrote) {
                EXPECT_LT(e.tag, 12);
            }
    }
}

TEST(AsyncSocketClose, ExactlyOneDisconnectHoweverItEnds) {
    RawPeerPair pair;
    ASSERT_TRUE(pair.socket);
    pair.socket->readDataToLength(10, -1, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            if (i % 2) pair.socket->disconnect();
            else pair.socket->disconnectAfterWriting();
        });
    }
    close(pair.peer);
    pair.peer = -1;
    for (auto& t : threads) t.join();
    pair.rec->next(SocketEvent::kDisconnected);
    pair.socket->disconnect();
    pair.socket->readDataToLength(1, -1, 2);
    pair.rec->drain();
    EXPECT_EQ(pair.rec->count(SocketEvent::kDisconnected), 1u);
    EXPECT_TRUE(pair.socket->isDisconnected());
    EXPECT_EQ(pair.socket->socketFD(), -1);
    EXPECT_EQ(pair.rec->violations(), 0);
}

TEST(AsyncSocketClose, DestroyingTheSocketClosesItSilently) {
    RawPeerPair pair;
    ASSERT_TRUE(pair.socket);
    pair.socket->readDataToLength(10, -1, 1);
    pair.socket->writeData(bytes("bye"), -1, 2);
    EXPECT_EQ(test::rawRead(pair.peer, 3), "bye");
    pair.rec->next(SocketEvent::kWrote);
    pair.socket.reset();
    char b;
    EXPECT_EQ(recv(pair.peer, &b, 1, 0), 0);  // the peer sees the close
    pair.rec->drain();
    EXPECT_EQ(pair.rec->count(SocketEvent::kDisconnected), 0u);
    EXPECT_EQ(pair.rec->count(SocketEvent::kRead), 0u);
}

TEST(AsyncSocketClose, AnAcceptedSocketNobodyKeepsIsClosed) {
    struct Dropper : AsyncSocketDelegate {
        std::atomic<int> accepted{0};
        void socketDidAcceptNewSocket(AsyncSocket&, AsyncSocketPtr) override { ++accepted; }
    } dropper;
    auto queue = DispatchQueue::create("dropper");
    AsyncSocketPtr listener = AsyncSocket::create(&dropper, queue);
    ASSERT_FALSE(listener->acceptOnInterface("127.0.0.1", 0));
    int fd = test::rawConnect("127.0.0.1", listener->localPort());
    ASSERT_GE(fd, 0);
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
    EXPECT_EQ(dropper.accepted.load(), 1);
    close(fd);
    listener.reset();
    queue->sync([] {});
}

std::size_t sysctlMax(const char* path) {
    std::ifstream in(path);
    std::size_t lo = 0, def = 0, hi = 0;
    in >> lo >> def >> hi;
    return hi;
}

TEST(AsyncSocketBackPressure, ASocketNobodyReadsStopsTheSender) {
    RawPeerPair pair;
    ASSERT_TRUE(pair.socket);
    // One small read starts the socket's reading; nothing reads after it.
    pair.socket->readDataToLength(1, -1, 1);
    fcntl(pair.peer, F_SETFL, fcntl(pair.peer, F_GETFL) | O_NONBLOCK);
    std::string chunk(65536, 'p');
    std::size_t sent = 0;
    const std::size_t cap = 256u << 20;
    int idle = 0;
    // Write until the kernel stops taking bytes for a while (the socket is not reading).
    while (sent < cap && idle < 200) {
        ssize_t w = send(pair.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (w > 0) {
            sent += static_cast<std::size_t>(w);
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::size_t kernel = sysctlMax("/proc/sys/net/ipv4/tcp_rmem") + sysctlMax("/proc/sys/net/ipv4/tcp_wmem");
    // Kernel buffers (with their accounting overhead) plus the socket's small read-ahead.
    EXPECT_LT(sent, 2 * kernel + (1u << 20)) << "the socket kept reading into memory";
    EXPECT_EQ(pair.rec->count(SocketEvent::kRead), 1u);
}

// What an owner writes during one task of the socket's strand (a reply's header and body) leaves
// in one send, in order, each piece reported; a close in the same task still sends it first.
TEST(AsyncSocketWrite, PiecesOfOneTurnLeaveInOneSegment) {
    const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello ", "world"};
    const std::string all = pieces[0] + pieces[1] + pieces[2];
    for (bool closeInTheSameTurn : {false, true}) {
        SCOPED_TRACE(closeInTheSameTurn ? "closed in the same turn" : "left open");
        RawPeerPair pair;
        ASSERT_TRUE(pair.socket);
        const std::uint32_t before = test::dataSegmentsIn(pair.peer);
        pair.socket->socketQueue()->post([&pair, &pieces, closeInTheSameTurn] {
            for (std::size_t i = 0; i < pieces.size(); ++i)
                pair.socket->writeData(bytes(pieces[i]), 10, static_cast<long>(i + 1));
            if (closeInTheSameTurn) pair.socket->disconnect();
        });
        if (closeInTheSameTurn) {
            EXPECT_EQ(test::rawReadToEnd(pair.peer), all);
            continue;
        }
        EXPECT_EQ(test::rawRead(pair.peer, all.size()), all);
        EXPECT_EQ(test::dataSegmentsIn(pair.peer) - before, 1u);
        ASSERT_TRUE(pair.rec->waitCount(SocketEvent::kWrote, 3));
        std::vector<long> tags;
        for (const auto& e : pair.rec->events())
            if (e.type == SocketEvent::kWrote) tags.push_back(e.tag);
        EXPECT_EQ(tags, (std::vector<long>{1, 2, 3}));
        // Pieces written from outside the strand still all arrive, in order.
        std::string more;
        for (int i = 0; i < 50; ++i) {
            std::string piece = test::randomText(1000 + static_cast<std::size_t>(i) * 97, static_cast<unsigned>(i));
            more += piece;
            pair.socket->writeData(bytes(piece), 10, 100 + i);
        }
        EXPECT_EQ(test::rawRead(pair.peer, more.size()), more);
        ASSERT_TRUE(pair.rec->waitCount(SocketEvent::kWrote, 53));
    }
}

TEST(AsyncSocketDelegate, ClearedDelegateHearsNothingMore) {
    RawPeerPair pair;
    ASSERT_TRUE(pair.socket);
    pair.socket->readDataToLength(2, -1, 1);
    ASSERT_TRUE(test::rawWrite(pair.peer, "ab"));
    pair.rec->next(SocketEvent::kRead);
    // Cleared on the delegate's executor, as owners do it.
    pair.rec->queue()->sync([&] { pair.socket->setDelegate(nullptr, pair.rec->queue()); });
    pair.socket->readDataToLength(2, -1, 2);
    ASSERT_TRUE(test::rawWrite(pair.peer, "cd"));
    pair.socket->disconnect();
    ASSERT_TRUE(test::eventually([&] { return pair.socket->isDisconnected(); }));
    pair.rec->drain();
    EXPECT_EQ(pair.rec->count(SocketEvent::kRead), 1u);
    EXPECT_EQ(pair.rec->count(SocketEvent::kDisconnected), 0u);
}

}  // namespace
}  // namespace kavlo
