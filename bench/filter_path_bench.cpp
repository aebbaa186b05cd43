// The filtering path's cost.
//
//   BM_FilterDirect       a keep-alive client sends a ready filter request straight to the
//                         filter-server stand-in (plain HTTP) and reads the page;
//   BM_FilterViaListener  the same page through the plain listener: client -> listener ->
//                         connection -> filter responder -> stand-in -> back;
//   BM_RawFilter*         the same pair against a minimal raw filter server (one write per
//                         reply, no checks), so the path's own cost is not hidden behind the
//                         stand-in library's write pattern;
//   BM_CopyDirect         a client reads a large page straight from a loopback site;
//   BM_CopyViaTunnel      the same bytes through the responder's tunnel relay.
//
// Time per iteration is the latency of one request (sequential); items/s the requests per
// second; bytes/s the throughput. Needs the test PKI (KAVLO_TEST_PKI) for the HTTPS origin the
// world also starts, and KAVLO_SOURCE_DIR for the error template.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/Log.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/tests/support/FilterPathWorld.h"

using namespace kavlo;
using namespace kavlo::test;

namespace {

constexpr std::uint64_t kLargeBytes = 256ull * 1024 * 1024;

// A blocking keep-alive client that reconnects when the server closes (the stand-in closes
// after a few requests per connection).
class Client {
public:
    explicit Client(std::uint16_t port) : port_(port) {}
    ~Client() { disconnect(); }

    // Sends the request and reads one reply with a Content-Length; the body size, or -1.
    long long exchange(const std::string& request) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !connect()) return -1;
            if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
                long long n = readReply();
                if (n >= 0) return n;
            }
            disconnect();
        }
        return -1;
    }

private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            disconnect();
            return false;
        }
        buffer_.clear();
        return true;
    }
    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool fill() {
        char chunk[1 << 16];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    long long readReply() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return -1;
        }
        end += 4;
        std::size_t length = 0;
        auto at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoull(buffer_.substr(at + 16));
        // The body is counted and dropped, as the tunnel's sink does.
        std::size_t have = buffer_.size() - end;
        if (have >= length) {
            buffer_.erase(0, end + length);
            return static_cast<long long>(length);
        }
        buffer_.clear();
        char chunk[1 << 16];
        while (have < length) {
            ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, length - have), 0);
            if (n <= 0) return -1;
            have += static_cast<std::size_t>(n);
        }
        return static_cast<long long>(length);
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

// Counts the tunnel's bytes without keeping them.
class CountingConnection : public HTTPResponseDelegate {
public:
    void responseReceivedHeaderData(HTTPResponse&, const Data&, std::int64_t) override {}
    void responseReceivedBodyData(HTTPResponse&, const Data& data) override { bytes_ += data.size(); }
    void finishedReceivingDataForResponse(HTTPResponse&) override {}
    void connectionShouldCloseForResponse(HTTPResponse&) override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    AbsoluteTime lastResponseTime() override { return 0; }
    std::uint64_t waitClosed() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_; });
        return bytes_.load();
    }

private:
    std::atomic<std::uint64_t> bytes_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
};

struct Setup {
    Setup() : world(Clock::system(), false) {
        log::setMask(log::kError);
        ok = world.start();
        world.mapUid(kTestUidForBench());
        big = std::make_unique<standin::OriginStandin>([] {
            auto o = standin::OriginStandin::plain();
            o.largeBytes = kLargeBytes;
            return o;
        }());
        ok = ok && big->start();
        config->setProcessInfoHeader(true);
        config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        config->setResponseContext(world.context);
        server = HTTPServer::create();
        ok = ok && !server->listenOnPort(0, HTTPServer::kLoopbackInterface, config) && !server->start();
        listenerPort = static_cast<std::uint16_t>(config->port());

        // The filter request a client of the stand-in sends itself.
        HTTPMessage page = FilterPathWorld::request("GET", "/page", world.origin.hostPort(), std::string(kBrowser),
                                                    kTestUidForBench());
        auto proxified = world.protocol->proxifyRequest(page, world.clock->absoluteNow());
        ok = ok && proxified.has_value();
        if (proxified) {
            Data d = proxified->messageData();
            filterRequest.assign(d.begin(), d.end());
        }
        filterPort = static_cast<std::uint16_t>(world.filter.server().port());
    }
    static std::int64_t kTestUidForBench() { return static_cast<std::int64_t>(::getuid()); }

    FilterPathWorld world;
    std::unique_ptr<standin::OriginStandin> big;
    HTTPConfigurationPtr config = std::make_shared<HTTPConfiguration>();
    HTTPServerPtr server;
    std::uint16_t listenerPort = 0;
    std::uint16_t filterPort = 0;
    std::string filterRequest;
    bool ok = false;
};

Setup& setup() {
    static Setup* s = new Setup();  // lives to the end: its threads must not be joined at exit
    return *s;
}

void BM_FilterDirect(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("set-up failed");
    Client client(s.filterPort);
    for (auto _ : state) {
        if (client.exchange(s.filterRequest) <= 0) return state.SkipWithError("no page");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterDirect)->UseRealTime()->MinTime(3);

void BM_FilterViaListener(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("set-up failed");
    Client client(s.listenerPort);
    const std::string request = "GET /page HTTP/1.1\r\nHost: " + s.world.origin.hostPort() + "\r\n\r\n";
    for (auto _ : state) {
        if (client.exchange(request) <= 0) return state.SkipWithError("no page");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterViaListener)->UseRealTime()->MinTime(3);

// A filter server that answers every request on a kept connection with one write.
struct RawFilter {
    RawFilter() {
        raw.setHandler(standin::RawStandin::respond(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 20\r\n\r\nfiltered page raw...", true));
        ok = raw.start();
    }
    standin::RawStandin raw;
    bool ok = false;
};
RawFilter& rawFilter() {
    static RawFilter* f = new RawFilter();
    return *f;
}

void BM_RawFilterDirect(benchmark::State& state) {
    Setup& s = setup();
    RawFilter& f = rawFilter();
    if (!s.ok || !f.ok) return state.SkipWithError("set-up failed");
    Client client(static_cast<std::uint16_t>(f.raw.port()));
    for (auto _ : state) {
        if (client.exchange(s.filterRequest) <= 0) return state.SkipWithError("no page");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFilterDirect)->UseRealTime()->MinTime(3);

void BM_RawFilterViaListener(benchmark::State& state) {
    Setup& s = setup();
    RawFilter& f = rawFilter();
    if (!s.ok || !f.ok) return state.SkipWithError("set-up failed");
    s.world.settings->setFilterURL(f.raw.url(standin::FilterStandin::kFilterPath));
    Client client(s.listenerPort);
    const std::string request = "GET /page HTTP/1.1\r\nHost: " + s.world.origin.hostPort() + "\r\n\r\n";
    for (auto _ : state) {
        if (client.exchange(request) <= 0) return state.SkipWithError("no page");
    }
    state.SetItemsProcessed(state.iterations());
    s.world.settings->setFilterURL(s.world.filter.filterURL());
}
BENCHMARK(BM_RawFilterViaListener)->UseRealTime()->MinTime(3);

void BM_CopyDirect(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("set-up failed");
    const std::string request = "GET /large HTTP/1.1\r\nHost: " + s.big->hostPort() + "\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        Client client(static_cast<std::uint16_t>(s.big->port()));
        if (client.exchange(request) != static_cast<long long>(kLargeBytes)) return state.SkipWithError("short");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
}
BENCHMARK(BM_CopyDirect)->UseRealTime()->Iterations(4);

void BM_CopyViaTunnel(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("set-up failed");
    HTTPMessage tunnel = HTTPMessage::initRequestWithMethod(
        "GET", *URL::parse("https://127.0.0.1:" + std::to_string(s.big->port())), kHTTPVersion1_1);
    tunnel.setTunneledRequest(true);
    const std::string request = "GET /large HTTP/1.1\r\nHost: " + s.big->hostPort() + "\r\nConnection: close\r\n\r\n";
    ExecutorPtr strand = IoContext::shared()->makeStrand();
    for (auto _ : state) {
        auto sink = std::make_shared<CountingConnection>();
        HTTPResponsePtr responder;
        onQueue(strand, [&] {
            responder = HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse")
                            .create(tunnel, sink, strand, s.world.context);
            responder->appendRequestData(bytesOf(request));
        });
        const std::uint64_t got = sink->waitClosed();
        onQueue(strand, [&] { responder->cleanup(); });
        if (got < kLargeBytes) return state.SkipWithError("short");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeBytes));
}
BENCHMARK(BM_CopyViaTunnel)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
