// Load on the plain filtering listener: 1,000 concurrent keep-alive connections, each identified
// (peer look-up by 4-tuple and application identity), served by a trivial responder.
//
// Reports:
//   BM_KeepAliveRound        one request on each of the 1,000 connections per iteration;
//                            items_per_second = requests per second; rss_per_connection = RSS
//                            growth from opening and serving the 1,000 connections, / 1000
//   BM_PeerIdentification    one identification (4-tuple look-up, inode to pid, identity)
//                            with the 1,000 connections open, as a connection pays it
//   BM_ConnectFirstRequest   connect + first request + reply, with and without identification
//   BM_HeldConnectionsMemory 5,000 connections opened, each served once and then held idle:
//                            held_per_connection = RSS growth / 5000; kept_per_connection = what
//                            of it is still resident a second after they all closed;
//                            heap_per_connection and heap_kept_per_connection the same of what
//                            the allocator has handed out
//   BM_HeldTlsConnectionsMemory 2,000 TLS connections (the socket layer's server side, TLS
//                            ended here), each handshaken, served once and then held idle with a
//                            read waiting; the clients run in a child process, so only the
//                            server's side counts: held_per_connection, kept_per_connection and
//                            trimmable_per_connection as above; heap_per_connection = what the
//                            allocator has handed out while they are held, / 2000

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/log/Log.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/IoContext.h"
#include "platform/net/TlsSettings.h"
#include "platform/tls/Certificate.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connections/PeerIdentification.h"

namespace kavlo {
namespace {

constexpr int kConnections = 1000;
const std::string kRequest = "GET /bench HTTP/1.1\r\nHost: bench.test\r\n\r\n";
const std::string kReplyText = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class TrivialResponse : public HTTPResponse {
public:
    TrivialResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr queue,
                    HTTPResponseContextPtr context)
        : HTTPResponse(request, delegate, queue, context), queue_(std::move(queue)) {
        setDelegate(std::move(delegate));
    }
    void start() override { answer(); }
    void resetWithNewRequest(const HTTPMessage&) override { answer(); }

private:
    void answer() {
        queue_->post([self = shared_from_this()] {
            static const Data reply(kReplyText.begin(), kReplyText.end());
            self->sendHeaderData(reply, 200);
        });
    }
    ExecutorPtr queue_;
};

std::size_t residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void raiseFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 8192) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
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
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one trivial reply (blocking, bounded).
bool readReply(int fd) {
    std::string got;
    while (got.size() < kReplyText.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char buf[256];
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kReplyText.size() - got.size()), 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got == kReplyText;
}

struct Listener {
    std::shared_ptr<HTTPServer> server;
    HTTPConfigurationPtr config;
    std::uint16_t port = 0;

    explicit Listener(bool identify, std::shared_ptr<PeerIdentification> identification = nullptr) {
        HTTPServer::Options options;
        options.peerIdentification = std::move(identification);
        server = HTTPServer::create(options);
        config = std::make_shared<HTTPConfiguration>();
        config->setProcessInfoHeader(identify);
        config->setResponseClass(HTTPResponseClass::of<TrivialResponse>("TrivialResponse"));
        server->listenOnPort(0, "127.0.0.1", config);
        server->start();
        port = static_cast<std::uint16_t>(config->port());
    }
};

// One request on every connection, all in flight at once, driven by one epoll loop.
bool round(int epoll, const std::vector<int>& fds) {
    for (int fd : fds) {
        if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
            return false;
        }
    }
    std::vector<std::size_t> got(fds.size(), 0);
    std::size_t done = 0;
    epoll_event events[256];
    while (done < fds.size()) {
        int n = epoll_wait(epoll, events, 256, 10000);
        if (n <= 0) return false;
        for (int i = 0; i < n; ++i) {
            const auto index = static_cast<std::size_t>(events[i].data.u32);
            char buf[512];
            ssize_t r = ::recv(fds[index], buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) continue;
            got[index] += static_cast<std::size_t>(r);
            if (got[index] == kReplyText.size()) ++done;
        }
    }
    return true;
}

void BM_KeepAliveRound(benchmark::State& state) {
    raiseFileLimit();
    Listener listener(true);
    const std::size_t before = residentBytes();
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        int fd = connectTo(listener.port);
        if (fd < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        fds.push_back(fd);
    }
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &e);
    }
    // Every connection identified and holding its responder before the memory is read.
    if (!round(epoll, fds)) {
        state.SkipWithError("first round failed");
        return;
    }
    const std::size_t after = residentBytes();
    for (auto _ : state) {
        if (!round(epoll, fds)) {
            state.SkipWithError("round failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kConnections);
    state.counters["connections"] = kConnections;
    state.counters["rss_per_connection"] = static_cast<double>(after > before ? after - before : 0) / kConnections;
    ::close(epoll);
    for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_KeepAliveRound)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// What the allocator has handed out and not had back.
std::size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_HeldConnectionsMemory(benchmark::State& state) {
    constexpr int kHeld = 5000;
    raiseFileLimit();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2 * kHeld + 256) {
        state.SkipWithError("descriptor limit too low");
        return;
    }
    Listener listener(true);
    // A first round of the same size, so that what the allocator keeps for its own counts once.
    auto hold = [&](std::vector<int>& fds, int epoll) {
        for (int i = 0; i < kHeld; ++i) {
            int fd = connectTo(listener.port);
            if (fd < 0) return false;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = static_cast<std::uint32_t>(fds.size());
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
            fds.push_back(fd);
        }
        return round(epoll, fds);
    };
    auto release = [&](std::vector<int>& fds) {
        for (int fd : fds) ::close(fd);
        fds.clear();
        for (int i = 0; i < 1000 && listener.server->connectionCount() > 0; ++i) usleep(10000);
        sleep(1);
    };
    for (auto _ : state) {
        int epoll = epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> fds;
        const std::size_t start = residentBytes(), heapStart = heapInUse();
        if (!hold(fds, epoll)) {
            state.SkipWithError("holding failed");
            break;
        }
        const std::size_t held = residentBytes(), heapHeld = heapInUse();
        release(fds);
        const std::size_t after = residentBytes(), heapAfter = heapInUse();
        auto perConnection = [](std::size_t from, std::size_t to) {
            return static_cast<double>(to > from ? to - from : 0) / kHeld;
        };
        state.counters["heap_per_connection"] = perConnection(heapStart, heapHeld);
        state.counters["heap_kept_per_connection"] = perConnection(heapStart, heapAfter);
        // What the allocator still keeps that the service did not give back.
        malloc_trim(0);
        const std::size_t trimmed = residentBytes();
        state.counters["trimmable_per_connection"] = static_cast<double>(after > trimmed ? after - trimmed : 0) / kHeld;
        state.counters["given_back"] = static_cast<double>(listener.server->memoryGivenBack());
        ::close(epoll);
        state.counters["held_per_connection"] = static_cast<double>(held > start ? held - start : 0) / kHeld;
        state.counters["kept_per_connection"] = static_cast<double>(after > start ? after - start : 0) / kHeld;
    }
}
BENCHMARK(BM_HeldConnectionsMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- TLS connections held by the socket layer

constexpr int kHeldTls = 2000;
const char* const kTlsClientsFlag = "--held-tls-clients";

// The server side: every accepted socket does its handshake, answers one request and then waits
// for the next, as a kept-alive connection does.
class HeldTlsServer : public AsyncSocketDelegate {
public:
    HeldTlsServer() {
        tls::PrivateKey key = tls::PrivateKey::generateRsa(2048);
        tls::CertificateRequest request;
        request.serialNumber = Data{0x01, 0x02};
        request.subject = {{"CN", "held.bench.test"}};
        request.dnsName = "held.bench.test";
        request.notBefore = std::time(nullptr) - 3600;
        request.notAfter = std::time(nullptr) + 86400;
        tls::Certificate certificate = tls::makeCertificate(request, key, key);
        settings_ = TlsSettings::makeServer();
        settings_->setIdentity(certificate, key, {});
        listener_ = AsyncSocket::create(this, IoContext::shared()->makeStrand());
        if (!listener_->acceptOnInterface("127.0.0.1", 0, AsyncSocket::AcceptOn::kEveryLoop))
            port_ = listener_->localPort();
    }
    ~HeldTlsServer() override {
        listener_->setDelegate(static_cast<AsyncSocketDelegate*>(nullptr), nullptr);
        listener_->disconnect();
        std::lock_guard lock(mutex_);
        for (auto& s : sockets_) {
            s->setDelegate(static_cast<AsyncSocketDelegate*>(nullptr), nullptr);
            s->disconnect();
        }
    }
    std::uint16_t port() const { return port_; }
    int served() const { return served_.load(); }
    int open() const { return opened_.load() - closed_.load(); }
    void forgetClosed() {
        std::lock_guard lock(mutex_);
        std::erase_if(sockets_, [](const AsyncSocketPtr& s) { return s->isDisconnected(); });
    }

    void socketDidAcceptNewSocket(AsyncSocket&, AsyncSocketPtr s) override {
        s->setDelegate(this, s->socketQueue());
        {
            std::lock_guard lock(mutex_);
            sockets_.push_back(s);
        }
        opened_.fetch_add(1);
        s->startTLS(settings_);
        readRequest(*s);
    }
    void socketDidReadData(AsyncSocket& s, Data, long) override {
        // Header and body as two writes in one turn, as a reply is written.
        static const std::size_t split = kReplyText.find("\r\n\r\n") + 4;
        static const Data header(kReplyText.begin(), kReplyText.begin() + static_cast<std::ptrdiff_t>(split));
        static const Data body(kReplyText.begin() + static_cast<std::ptrdiff_t>(split), kReplyText.end());
        s.writeData(header, -1, 0);
        s.writeData(body, -1, 1);
        served_.fetch_add(1);
        readRequest(s);
    }
    void socketDidDisconnect(AsyncSocket& s, const OptError&) override {
        if (&s != listener_.get()) closed_.fetch_add(1);
    }

private:
    static void readRequest(AsyncSocket& s) { s.readDataToData(Data{'\r', '\n', '\r', '\n'}, -1, 4096, 0); }

    std::shared_ptr<TlsSettings> settings_;
    AsyncSocketPtr listener_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<AsyncSocketPtr> sockets_;
    std::atomic<int> opened_{0}, closed_{0}, served_{0};
};

// The child's side: kHeldTls clients, each handshaken and served once, held until the parent
// closes the child's input; then all of them close at once as the child exits.
int runHeldTlsClients(std::uint16_t port, int count) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    std::vector<SSL*> held;
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(port);
        if (fd < 0) return 1;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) return 2;
        if (SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) <= 0) return 3;
        std::string got;
        while (got.size() < kReplyText.size()) {
            char buf[256];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return 4;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got != kReplyText) return 5;
        held.push_back(ssl);
    }
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 6;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {}
    _exit(0);
}

// Starts the clients' process; its input and output are pipes kept by the caller.
pid_t spawnHeldTlsClients(std::uint16_t port, int count, int* toChild, int* fromChild) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string portText = std::to_string(port), countText = std::to_string(count);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), const_cast<char*>(kTlsClientsFlag), portText.data(), countText.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    *toChild = in[1];
    *fromChild = out[0];
    return pid;
}

template <class F>
bool waitFor(F done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Bytes the allocator has handed out and not yet got back, over all its arenas.

void BM_HeldTlsConnectionsMemory(benchmark::State& state) {
    raiseFileLimit();
    HeldTlsServer server;
    if (!server.port()) {
        state.SkipWithError("no listener");
        return;
    }
    struct Figures {
        std::size_t start = 0, held = 0, after = 0, heapStart = 0, heapHeld = 0;
    };
    // One round: `count` clients connect and are served, the memory is read, they close.
    auto holdRound = [&](int count, Figures& f) {
        const int servedBefore = server.served();
        f.start = residentBytes();
        f.heapStart = heapInUse();
        int toChild = -1, fromChild = -1;
        pid_t pid = spawnHeldTlsClients(server.port(), count, &toChild, &fromChild);
        if (pid < 0) return false;
        char line[8] = {};
        const bool ready = ::read(fromChild, line, 6) == 6;
        // Every connection's reply is out and its next read waits.
        const bool served = ready && waitFor([&] { return server.served() - servedBefore >= count; }, 30);
        f.held = residentBytes();
        f.heapHeld = heapInUse();
        ::close(toChild);
        ::close(fromChild);
        int status = 0;
        waitpid(pid, &status, 0);
        waitFor([&] { return server.open() == 0; }, 30);
        server.forgetClosed();
        sleep(1);
        f.after = residentBytes();
        return served && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    auto perConnection = [](std::size_t from, std::size_t to) {
        return static_cast<double>(to > from ? to - from : 0) / kHeldTls;
    };
    for (auto _ : state) {
        Figures warm, f;
        // A few first, so that what is made once (the pool's threads, OpenSSL's tables) is not counted.
        if (!holdRound(50, warm) || !holdRound(kHeldTls, f)) {
            state.SkipWithError("holding failed");
            break;
        }
        malloc_trim(0);
        const std::size_t trimmed = residentBytes();
        state.counters["held_per_connection"] = perConnection(f.start, f.held);
        state.counters["heap_per_connection"] = perConnection(f.heapStart, f.heapHeld);
        state.counters["kept_per_connection"] = perConnection(f.start, f.after);
        state.counters["trimmable_per_connection"] = perConnection(trimmed, f.after);
    }
}
BENCHMARK(BM_HeldTlsConnectionsMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PeerIdentification(benchmark::State& state) {
    raiseFileLimit();
    // A listener without identification of its own holds the connections open in this process,
    // as the service's other connections would be.
    Listener listener(false);
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) fds.push_back(connectTo(listener.port));
    // The peer end of one of them, as the listener's connection sees it.
    const int probe = fds[kConnections / 2];
    sockaddr_storage peerAddr{}, localAddr{};
    socklen_t peerLen = sizeof peerAddr, localLen = sizeof localAddr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen);
    getpeername(probe, reinterpret_cast<sockaddr*>(&localAddr), &localLen);
    auto peer = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&peerAddr), peerLen);
    auto local = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&localAddr), localLen);
    PeerIdentification identification;
    auto replyTo = IoContext::shared()->makeStrand();
    const bool cached = state.range(0) != 0;
    for (auto _ : state) {
        if (!cached) identification.lookup()->clearCache();
        std::promise<PeerIdentification::Result> done;
        identification.identifyPeer(*peer, *local, nullptr, replyTo,
                                    [&done](PeerIdentification::Result r) { done.set_value(std::move(r)); });
        auto result = done.get_future().get();
        if (result.pid != getpid()) {
            state.SkipWithError("the peer was not identified");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["open_connections"] = kConnections;
    for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_PeerIdentification)
    ->ArgName("recent_pid_cache")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_ConnectFirstRequest(benchmark::State& state) {
    raiseFileLimit();
    Listener listener(state.range(0) != 0);
    for (auto _ : state) {
        int fd = connectTo(listener.port);
        if (fd < 0 || ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) <= 0 || !readReply(fd)) {
            state.SkipWithError("request failed");
            if (fd >= 0) ::close(fd);
            break;
        }
        ::close(fd);
    }
}
BENCHMARK(BM_ConnectFirstRequest)->ArgName("identify")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kavlo

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == kavlo::kTlsClientsFlag)
        return kavlo::runHeldTlsClients(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    kavlo::log::setMask(kavlo::log::kError | kavlo::log::kWarn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
