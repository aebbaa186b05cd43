// The socket pool under load and under concurrent use: strands, a thousand connections on a
// few threads, a relay with back-pressure, and shutting the pool down with sockets alive.
// Also built with ThreadSanitizer.

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "platform/net/IoContext.h"
#include "platform/tests/async_socket_test_support.h"

namespace kavlo {
namespace {

using test::bytes;
using test::Listener;
using test::RecordingDelegate;
using test::SocketEvent;
using test::text;

int processThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

TEST(IoContextStrand, RunsOneTaskAtATimeInPostingOrder) {
    auto io = IoContext::create(4, "StrandTest");
    ASSERT_EQ(io->threadCount(), 4u);
    ExecutorPtr strand = io->makeStrand();
    EXPECT_FALSE(strand->isCurrent());
    EXPECT_FALSE(io->isPoolThread());

    constexpr int kPosters = 6, kTasks = 3000;
    std::atomic<int> running{0}, overlaps{0}, offStrand{0}, done{0};
    std::vector<int> last(kPosters, -1);  // touched only on the strand
    std::atomic<int> outOfOrder{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                strand->post([&, p, i] {
                    if (running.fetch_add(1) != 0) ++overlaps;
                    if (!strand->isCurrent() || !io->isPoolThread()) ++offStrand;
                    if (last[static_cast<std::size_t>(p)] != i - 1) ++outOfOrder;
                    last[static_cast<std::size_t>(p)] = i;
                    running.fetch_sub(1);
                    ++done;
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    ASSERT_TRUE(test::eventually([&] { return done.load() == kPosters * kTasks; }));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(offStrand.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);

    std::promise<bool> later;
    strand->postAfter(std::chrono::milliseconds(1), [&] { later.set_value(strand->isCurrent()); });
    auto f = later.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(IoContextStrand, TwoStrandsRunSideBySide) {
    auto io = IoContext::create(2, "StrandPair");
    ExecutorPtr a = io->makeStrand(), b = io->makeStrand();
    // A task on one strand waits for a task on the other: only works if they run in parallel.
    std::promise<void> fromB;
    std::promise<bool> result;
    a->post(
        [&] { result.set_value(fromB.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready); });
    b->post([&] { fromB.set_value(); });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

// Each strand keeps to one thread of the pool (its sockets' work never hops threads), and the
// connections one listener accepts are spread over every thread.
TEST(IoContextStrand, AcceptedConnectionsSpreadOverEveryThreadAndStayOnTheirs) {
    constexpr std::size_t kThreads = 4, kConnections = 12;
    auto io = IoContext::create(kThreads, "SpreadTest");
    Listener listener(io);
    std::vector<int> peers;
    std::vector<AsyncSocketPtr> accepted;
    for (std::size_t i = 0; i < kConnections; ++i) {
        peers.push_back(test::rawConnect("127.0.0.1", listener.port));
        accepted.push_back(listener.accept(RecordingDelegate::make("accepted")));
        ASSERT_TRUE(accepted.back());
    }
    std::mutex mutex;
    std::map<AsyncSocket*, std::set<std::thread::id>> threadsOf;
    std::atomic<int> done{0};
    for (int round = 0; round < 20; ++round) {
        for (auto& socket : accepted) {
            socket->socketQueue()->post([&, s = socket.get()] {
                std::lock_guard lock(mutex);
                threadsOf[s].insert(std::this_thread::get_id());
                ++done;
            });
        }
    }
    ASSERT_TRUE(test::eventually([&] { return done.load() == static_cast<int>(20 * kConnections); }));
    std::set<std::thread::id> all;
    for (const auto& [socket, threads] : threadsOf) {
        EXPECT_EQ(threads.size(), 1u);
        all.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(all.size(), kThreads);
    for (int fd : peers) close(fd);
}

// Records where each accept is reported (the thread, and whether on the accepted socket's own
// strand) and echoes one line back on it.
class LoopRecorder : public AsyncSocketDelegate, public std::enable_shared_from_this<LoopRecorder> {
public:
    void socketDidAcceptNewSocket(AsyncSocket&, AsyncSocketPtr s) override {
        const bool ownStrand = s->socketQueue()->isCurrent();
        s->setDelegate(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), s->socketQueue());
        s->readDataToData(bytes("\n"), 30, 256, 1);
        std::lock_guard lock(mutex);
        reports.push_back({std::this_thread::get_id(), ownStrand});
        sockets.push_back(std::move(s));
    }
    void socketDidReadData(AsyncSocket& s, Data data, long) override {
        {
            std::lock_guard lock(mutex);
            if (threadOf.count(&s) == 0) threadOf[&s] = std::this_thread::get_id();
        }
        s.writeData(std::move(data), 30, 2);
    }

    struct Report {
        std::thread::id thread;
        bool ownStrand = false;
    };
    std::mutex mutex;
    std::vector<Report> reports;
    std::vector<AsyncSocketPtr> sockets;
    std::map<AsyncSocket*, std::thread::id> threadOf;
};

// Connects `count` clients, each writing a line and reading it back; true when every one did.
bool echoLines(std::uint16_t port, int count) {
    bool all = true;
    for (int i = 0; i < count; ++i) {
        int fd = test::rawConnect("127.0.0.1", port);
        if (fd < 0) return false;
        const std::string line = "line " + std::to_string(i) + "\n";
        char back[64] = {};
        all = all && ::send(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()) &&
              ::recv(fd, back, line.size(), MSG_WAITALL) == static_cast<ssize_t>(line.size()) &&
              std::string(back, line.size()) == line;
        ::close(fd);
    }
    return all;
}

// Accepting on every loop: the kernel spreads the connections over the loops' listening
// sockets, each accepted socket is reported on its own strand on the loop that accepted it
// and stays there; a passed listening socket made with SO_REUSEPORT is joined the same way,
// one without it accepts on one loop; closing the listener stops the accepts on every loop.
TEST(IoContextStrand, AcceptingOnEveryLoopKeepsEachConnectionOnTheLoopThatAcceptedIt) {
    constexpr std::size_t kThreads = 4;
    constexpr int kConnections = 48;
    auto io = IoContext::create(kThreads, "EveryLoop");
    auto passed = [](bool reusePort) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 128), 0);
        return fd;
    };
    struct Case {
        const char* name;
        int descriptor;  // -1: bound by the listener itself
        bool spreads;
    } cases[] = {
        {"bound here", -1, true},
        {"passed with SO_REUSEPORT", passed(true), true},
        {"passed without it", passed(false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_shared<LoopRecorder>();
        AsyncSocketPtr listener = AsyncSocket::create(nullptr, nullptr, io);
        listener->setDelegate(std::weak_ptr<AsyncSocketDelegate>(recorder), listener->socketQueue());
        OptError error = c.descriptor < 0
                             ? listener->acceptOnInterface("127.0.0.1", 0, AsyncSocket::AcceptOn::kEveryLoop)
                             : listener->acceptOnDescriptors({c.descriptor}, AsyncSocket::AcceptOn::kEveryLoop);
        ASSERT_FALSE(error) << error->localizedDescription();
        const std::uint16_t port = listener->localPort();
        EXPECT_TRUE(echoLines(port, kConnections));
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(recorder->mutex);
            return recorder->threadOf.size() == static_cast<std::size_t>(kConnections);
        }));
        {
            std::lock_guard lock(recorder->mutex);
            std::set<std::thread::id> threads;
            for (std::size_t i = 0; i < recorder->reports.size(); ++i) {
                const auto& report = recorder->reports[i];
                threads.insert(report.thread);
                if (c.spreads) {
                    EXPECT_TRUE(report.ownStrand) << i;
                    // Its first read ran on the thread that accepted it.
                    EXPECT_EQ(recorder->threadOf[recorder->sockets[i].get()], report.thread) << i;
                } else {
                    EXPECT_FALSE(report.ownStrand) << i;
                }
            }
            // 48 connections hashed over four loops all to one: not by chance.
            if (c.spreads) EXPECT_GT(threads.size(), 1u);
            else EXPECT_EQ(threads.size(), 1u);
        }
        listener->disconnect();
        EXPECT_TRUE(test::eventually([&] {
            int fd = test::rawConnect("127.0.0.1", port);
            if (fd >= 0) ::close(fd);
            return fd < 0;
        }));
        listener.reset();
        std::lock_guard lock(recorder->mutex);
        for (auto& s : recorder->sockets) s->disconnect();
    }
}

// Echoes whatever each accepted socket reads, reading again only once the echo is written.
class EchoServer : public AsyncSocketDelegate, public std::enable_shared_from_this<EchoServer> {
public:
    explicit EchoServer(IoContextPtr io) : io_(std::move(io)) {}

    void socketDidAcceptNewSocket(AsyncSocket&, AsyncSocketPtr s) override {
        s->setDelegate(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), io_->makeStrand());
        s->readDataWithTimeout(30, 1);
        std::lock_guard lock(mutex_);
        sockets_.push_back(std::move(s));
    }
    void socketDidReadData(AsyncSocket& s, Data data, long) override { s.writeData(std::move(data), 30, 2); }
    void socketDidWriteDataWithTag(AsyncSocket& s, long) override { s.readDataWithTimeout(30, 1); }
    void socketDidDisconnect(AsyncSocket& s, const OptError&) override {
        std::lock_guard lock(mutex_);
        std::erase_if(sockets_, [&](const AsyncSocketPtr& p) { return p.get() == &s; });
    }

private:
    IoContextPtr io_;
    std::mutex mutex_;
    std::vector<AsyncSocketPtr> sockets_;
};

// Sends one message, expects it back, then closes.
class EchoClient : public AsyncSocketDelegate {
public:
    EchoClient(std::string message, std::atomic<int>& ok, std::atomic<int>& failed)
        : message_(std::move(message)), ok_(ok), failed_(failed) {}
    void socketDidConnectToHost(AsyncSocket& s, const std::string&, std::uint16_t) override {
        s.writeData(bytes(message_), 30, 1);
        s.readDataToLength(message_.size(), 30, 2);
    }
    void socketDidReadData(AsyncSocket& s, Data data, long) override {
        if (text(data) == message_) ++ok_;
        else ++failed_;
        finished_ = true;
        s.disconnect();
    }
    void socketDidDisconnect(AsyncSocket&, const OptError& error) override {
        if (!finished_) {
            ++failed_;
            std::lock_guard lock(errorMutex());
            firstError() = error ? error->localizedFailureReason().value_or(error->localizedDescription()) : "no error";
        }
        done = true;
    }
    std::atomic<bool> done{false};

    static std::mutex& errorMutex() {
        static std::mutex m;
        return m;
    }
    static std::string& firstError() {
        static std::string e;
        return e;
    }

private:
    std::string message_;
    std::atomic<int>& ok_;
    std::atomic<int>& failed_;
    bool finished_ = false;  // on the client's strand only
};

void raiseDescriptorLimit(rlim_t want) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min(want, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

TEST(AsyncSocketLoad, ThousandConcurrentConnectionsEchoOnAFewThreads) {
    constexpr int kConnections = 1000;
    raiseDescriptorLimit(4 * kConnections + 256);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2 * kConnections + 64) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

    auto io = IoContext::create(4, "LoadTest");
    auto server = std::make_shared<EchoServer>(io);
    AsyncSocketPtr listener = AsyncSocket::create(nullptr, nullptr, io);
    listener->setDelegate(std::weak_ptr<AsyncSocketDelegate>(server), io->makeStrand());
    ASSERT_FALSE(listener->acceptOnInterface("127.0.0.1", 0));
    const std::uint16_t port = listener->localPort();

    std::atomic<int> ok{0}, failed{0};
    std::vector<std::unique_ptr<EchoClient>> delegates;
    std::vector<AsyncSocketPtr> clients;
    int threadsBefore = processThreadCount();
    for (int i = 0; i < kConnections; ++i) {
        std::string message = "client " + std::to_string(i) + " " +
                              test::randomText(1500 + static_cast<std::size_t>(i % 97), static_cast<unsigned>(i));
        delegates.push_back(std::make_unique<EchoClient>(std::move(message), ok, failed));
        AsyncSocketPtr s = AsyncSocket::create(delegates.back().get(), io->makeStrand(), io);
        ASSERT_FALSE(s->connectToHost("127.0.0.1", port, 60));
        clients.push_back(std::move(s));
    }
    int peakThreads = 0;
    bool finished = test::eventually(
        [&] {
            peakThreads = std::max(peakThreads, processThreadCount());
            return ok.load() + failed.load() == kConnections;
        },
        std::chrono::seconds(100));
    ASSERT_TRUE(finished) << ok.load() << " ok, " << failed.load() << " failed";
    EXPECT_EQ(ok.load(), kConnections) << EchoClient::firstError();
    EXPECT_EQ(failed.load(), 0);
    // A thread per connection would add a thousand; the pool adds none per connection.
    EXPECT_LT(peakThreads - threadsBefore, 16) << "before " << threadsBefore << ", peak " << peakThreads;

    ASSERT_TRUE(test::eventually([&] {
        for (auto& d : delegates)
            if (!d->done.load()) return false;
        return true;
    }));
    clients.clear();
    listener.reset();
}

TEST(AsyncSocketLoad, RelayThatReadsAfterEachWriteMovesEverything) {
    // source -> [in] relay [out] -> sink, the relay reading again only when its write is done.
    Listener inListener, outListener;
    int source = test::rawConnect("127.0.0.1", inListener.port);
    int sink = test::rawConnect("127.0.0.1", outListener.port);
    ASSERT_GE(source, 0);
    ASSERT_GE(sink, 0);
    auto inRec = RecordingDelegate::make("relay-in");
    auto outRec = RecordingDelegate::make("relay-out");
    AsyncSocketPtr in = inListener.rec->next(SocketEvent::kAccepted).accepted;
    AsyncSocketPtr out = outListener.rec->next(SocketEvent::kAccepted).accepted;
    std::atomic<std::size_t> relayed{0};
    // Both sides on one queue, as a connection and its responder share one.
    auto queue = inRec->queue();
    struct Relay : AsyncSocketDelegate {
        AsyncSocket* in;
        AsyncSocket* out;
        std::atomic<std::size_t>* relayed;
        void socketDidReadData(AsyncSocket&, Data data, long) override {
            *relayed += data.size();
            out->writeData(std::move(data), 30, 1);
        }
        void socketDidWriteDataWithTag(AsyncSocket&, long) override { in->readDataWithTimeout(-1, 1, 256 * 1024); }
        void socketDidDisconnect(AsyncSocket& s, const OptError&) override {
            if (&s == in) out->disconnectAfterWriting();
        }
    };
    auto relay = std::make_shared<Relay>();
    relay->in = in.get();
    relay->out = out.get();
    relay->relayed = &relayed;
    in->setDelegate(std::weak_ptr<AsyncSocketDelegate>(relay), queue);
    out->setDelegate(std::weak_ptr<AsyncSocketDelegate>(relay), queue);
    in->readDataWithTimeout(-1, 1, 256 * 1024);

    const std::size_t total = 24u << 20;
    std::thread producer([&] {
        std::string block = test::randomText(1 << 20, 7);
        for (std::size_t sent = 0; sent < total; sent += block.size()) test::rawWrite(source, block);
        shutdown(source, SHUT_WR);
    });
    std::size_t received = 0;
    std::string expectedBlock = test::randomText(1 << 20, 7);
    bool intact = true;
    std::string buf(1 << 16, '\0');
    std::size_t offset = 0;
    for (;;) {
        ssize_t r = recv(sink, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        for (ssize_t k = 0; k < r; ++k) {
            if (buf[static_cast<std::size_t>(k)] != expectedBlock[offset]) intact = false;
            offset = (offset + 1) % expectedBlock.size();
        }
        received += static_cast<std::size_t>(r);
    }
    producer.join();
    EXPECT_EQ(received, total);
    EXPECT_TRUE(intact);
    EXPECT_EQ(relayed.load(), total);
    queue->sync([&] {
        in->setDelegate(nullptr, nullptr);
        out->setDelegate(nullptr, nullptr);
    });
    close(source);
    close(sink);
}

TEST(AsyncSocketConcurrentUse, CallsFromManyThreadsEndInOneDisconnect) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Listener listener;
        int peer = test::rawConnect("127.0.0.1", listener.port);
        ASSERT_GE(peer, 0);
        auto rec = RecordingDelegate::make();
        AsyncSocketPtr s = listener.accept(rec);
        ASSERT_TRUE(s);
        std::thread drainer([&] {
            test::rawReadToEnd(peer);
            shutdown(peer, SHUT_WR);  // answer a closing socket's end with ours
        });
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    s->writeData(bytes("data"), -1, t * 1000 + i);
                    s->readDataWithTimeout(-1, i);
                    (void)s->isConnected();
                    (void)s->connectedPort();
                    if (t == 0 && i == 100 + round * 20) s->disconnect();
                    if (t == 1 && i == 150) s->disconnectAfterWriting();
                }
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        rec->next(SocketEvent::kDisconnected);
        rec->drain();
        EXPECT_EQ(rec->count(SocketEvent::kDisconnected), 1u);
        EXPECT_EQ(rec->violations(), 0);
        // Each thread's writes were written in the order it queued them.
        std::map<long, long> lastPerThread;
        for (const auto& e : rec->events()) {
            if (e.type != SocketEvent::kWrote) continue;
            long thread = e.tag / 1000;
            auto it = lastPerThread.find(thread);
            if (it != lastPerThread.end()) {
                EXPECT_LT(it->second, e.tag);
            }
            lastPerThread[thread] = e.tag;
        }
        s.reset();
        shutdown(peer, SHUT_RDWR);
        drainer.join();
        close(peer);
    }
}

TEST(AsyncSocketConcurrentUse, ReleasingTheSocketInsideItsOwnCallbackIsSafe) {
    Listener listener;
    int peer = test::rawConnect("127.0.0.1", listener.port);
    ASSERT_GE(peer, 0);
    struct Owner : AsyncSocketDelegate {
        AsyncSocketPtr socket;
        std::promise<void> gone;
        void socketDidReadData(AsyncSocket&, Data, long) override { socket->disconnect(); }
        void socketDidDisconnect(AsyncSocket&, const OptError&) override {
            socket.reset();  // the last reference, from inside the callback
            gone.set_value();
        }
    };
    auto owner = std::make_shared<Owner>();
    owner->socket = listener.rec->next(SocketEvent::kAccepted).accepted;
    auto queue = DispatchQueue::create("owner");
    owner->socket->setDelegate(std::weak_ptr<AsyncSocketDelegate>(owner), queue);
    owner->socket->readDataToLength(1, -1, 1);
    ASSERT_TRUE(test::rawWrite(peer, "x"));
    auto f = owner->gone.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    queue->sync([] {});
    char b;
    EXPECT_EQ(recv(peer, &b, 1, 0), 0);
    close(peer);
}

TEST(IoContextShutdown, DestroyingThePoolWithLiveSocketsDropsTheirWork) {
    auto io = IoContext::create(2, "ShortLived");
    auto rec = RecordingDelegate::make();
    AsyncSocketPtr listener = AsyncSocket::create(nullptr, nullptr, io);
    rec->attach(*listener);
    ASSERT_FALSE(listener->acceptOnInterface("127.0.0.1", 0));
    int peer = test::rawConnect("127.0.0.1", listener->localPort());
    ASSERT_GE(peer, 0);
    AsyncSocketPtr accepted = rec->next(SocketEvent::kAccepted).accepted;
    ASSERT_TRUE(accepted);
    accepted->readDataToLength(100, -1, 1);  // stays pending
    ExecutorPtr strand = io->makeStrand();
    rec->drain();

    io.reset();  // joins the threads, drops the pending read
    // Everything made from the pool still answers, and does nothing.
    std::atomic<bool> ran{false};
    strand->post([&] { ran = true; });
    accepted->writeData(bytes("late"), -1, 2);
    accepted->disconnect();
    EXPECT_FALSE(strand->isCurrent());
    accepted.reset();
    listener.reset();
    strand.reset();
    rec->drain();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(rec->count(SocketEvent::kRead), 0u);
    close(peer);
}

// The shared pool is never destroyed, but exit stops its threads before the statics its handlers
// use (asio's error categories, OpenSSL) are torn down: a handler under way when exit begins ends
// first, and says so on its way out.
TEST(IoContextShutdown, ExitLetsTheSharedPoolsRunningHandlerEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> started;
            IoContext::shared()->makeStrand()->post([&started] {
                started.set_value();
                // Still running while exit begins.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const char done[] = "the handler ended\n";
                (void)!write(STDERR_FILENO, done, sizeof done - 1);
            });
            started.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "the handler ended");
}

}  // namespace
}  // namespace kavlo
