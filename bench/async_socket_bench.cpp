// Loopback echo round trips and bulk throughput through AsyncSocket, plain and TLS, next to a
// bare pair of blocking sockets for the raw limit.
//
//   build/h5-rel/bench/async_socket_bench [--benchmark_filter=...]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/AsyncSocket.h"
#include "platform/net/IoContext.h"

namespace kavlo {
namespace {

// ---- a throw-away identity for "localhost", made in memory

struct Identity {
    std::string certPem, keyPem, caFile;
};

const Identity& benchIdentity() {
    static Identity id = [] {
        Identity out;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        char san[] = "DNS:localhost,IP:127.0.0.1";
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san)) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        auto toPem = [](auto write) {
            BIO* b = BIO_new(BIO_s_mem());
            write(b);
            char* p = nullptr;
            long n = BIO_get_mem_data(b, &p);
            std::string s(p, static_cast<std::size_t>(n));
            BIO_free(b);
            return s;
        };
        out.certPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
        out.keyPem = toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
        char path[] = "/tmp/kavlo-bench-ca-XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            ssize_t w = write(fd, out.certPem.data(), out.certPem.size());
            (void)w;
            close(fd);
            out.caFile = path;
            std::atexit([] { std::remove(benchIdentity().caFile.c_str()); });
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }();
    return id;
}

// ---- the raw limit: two blocking sockets on the loopback

std::pair<int, int> blockingPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {c, s};
}

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool readAll(int fd, char* p, std::size_t n) {
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void BM_RawBlockingEcho(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto [c, s] = blockingPair();
    std::thread echo([s = s, size] {
        std::string buf(size, '\0');
        while (readAll(s, buf.data(), size) && writeAll(s, buf.data(), size)) {}
    });
    std::string msg(size, 'e'), back(size, '\0');
    for (auto _ : state) {
        writeAll(c, msg.data(), size);
        readAll(c, back.data(), size);
    }
    shutdown(c, SHUT_RDWR);
    echo.join();
    close(c);
    close(s);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_RawBlockingEcho)->Arg(64)->Arg(4096)->UseRealTime();

constexpr std::size_t kBulkChunk = 1 << 20;
constexpr std::size_t kBulkPerIteration = 64u << 20;

void BM_RawBlockingBulk(benchmark::State& state) {
    auto [c, s] = blockingPair();
    std::thread sink([s = s] {
        std::string buf(kBulkChunk, '\0');
        while (recv(s, buf.data(), buf.size(), 0) > 0) {}
    });
    std::string chunk(kBulkChunk, 'b');
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kBulkPerIteration; sent += kBulkChunk)
            writeAll(c, chunk.data(), chunk.size());
    }
    shutdown(c, SHUT_WR);
    sink.join();
    close(c);
    close(s);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkPerIteration));
}
BENCHMARK(BM_RawBlockingBulk)->UseRealTime();

// ---- AsyncSocket pairs

// Counts completions so the benchmark thread can wait for them.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t value = 0;
    void bump() {
        {
            std::lock_guard lock(mutex);
            ++value;
        }
        cv.notify_all();
    }
    void waitFor(std::uint64_t target) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return value >= target; });
    }
};

// The server end: echoes reads (echo mode) or just counts the bytes (sink mode).
class ServerEnd : public AsyncSocketDelegate {
public:
    ServerEnd(bool echo, Counter& secured) : echo_(echo), secured_(secured) {}
    void start(const AsyncSocketPtr& s) {
        socket_ = s;
        s->readDataWithTimeout(-1, 1, kBulkChunk);
    }
    void socketDidReadData(AsyncSocket& s, Data data, long) override {
        if (echo_) {
            s.writeData(std::move(data), -1, 1);
            return;
        }
        received += data.size();
        received.notify_all();
        s.readDataWithTimeout(-1, 1, kBulkChunk);
    }
    void socketDidWriteDataWithTag(AsyncSocket& s, long) override { s.readDataWithTimeout(-1, 1, kBulkChunk); }
    void socketDidSecure(AsyncSocket&) override { secured_.bump(); }
    std::atomic<std::uint64_t> received{0};

private:
    bool echo_;
    Counter& secured_;
    AsyncSocketPtr socket_;
};

class ClientEnd : public AsyncSocketDelegate {
public:
    void socketDidConnectToHost(AsyncSocket&, const std::string&, std::uint16_t) override { connected.bump(); }
    void socketDidSecure(AsyncSocket&) override { secured.bump(); }
    void socketDidReadData(AsyncSocket&, Data, long) override { reads.bump(); }
    void socketDidWriteDataWithTag(AsyncSocket&, long) override { writes.bump(); }
    Counter connected, secured, reads, writes;
};

class AcceptEnd : public AsyncSocketDelegate {
public:
    void socketDidAcceptNewSocket(AsyncSocket&, AsyncSocketPtr s) override {
        std::lock_guard lock(mutex);
        accepted = std::move(s);
        ready.set_value();
    }
    std::mutex mutex;
    AsyncSocketPtr accepted;
    std::promise<void> ready;
};

// One pool for every benchmark, as the service has one.
IoContextPtr benchIo() {
    static IoContextPtr io = IoContext::create(4, "Bench");
    return io;
}

struct AsyncPair {
    IoContextPtr io = benchIo();
    Counter serverSecured;
    std::unique_ptr<ServerEnd> server;
    ClientEnd client;
    AcceptEnd acceptor;
    AsyncSocketPtr listener, clientSocket, serverSocket;

    AsyncPair(bool echo, bool tls) : server(std::make_unique<ServerEnd>(echo, serverSecured)) {
        listener = AsyncSocket::create(&acceptor, io->makeStrand(), io);
        if (listener->acceptOnInterface("127.0.0.1", 0)) std::abort();
        clientSocket = AsyncSocket::create(&client, io->makeStrand(), io);
        clientSocket->connectToHost("127.0.0.1", listener->localPort(), 10);
        acceptor.ready.get_future().wait();
        {
            std::lock_guard lock(acceptor.mutex);
            serverSocket = acceptor.accepted;
        }
        serverSocket->setDelegate(server.get(), io->makeStrand());
        client.connected.waitFor(1);
        if (tls) {
            const Identity& id = benchIdentity();
            auto serverTls = TlsSettings::makeServer();
            if (serverTls->setIdentityPem(id.certPem, id.keyPem)) std::abort();
            serverSocket->startTLS(serverTls);
            clientSocket->startTLS(TlsSettings::makeClient("localhost", id.caFile));
        }
        server->start(serverSocket);
        if (tls) {
            client.secured.waitFor(1);
            serverSecured.waitFor(1);
        }
    }
    ~AsyncPair() {
        clientSocket->setDelegate(nullptr, nullptr);
        serverSocket->setDelegate(nullptr, nullptr);
        listener->setDelegate(nullptr, nullptr);
        clientSocket.reset();
        serverSocket.reset();
        listener.reset();
    }
};

void asyncEcho(benchmark::State& state, bool tls) {
    const auto size = static_cast<std::size_t>(state.range(0));
    AsyncPair pair(/*echo=*/true, tls);
    Data msg(size, 'e');
    std::uint64_t n = 0;
    for (auto _ : state) {
        pair.clientSocket->writeData(msg, -1, 1);
        pair.clientSocket->readDataToLength(size, -1, 2);
        pair.client.reads.waitFor(++n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size * 2));
}
void BM_AsyncEchoPlain(benchmark::State& state) { asyncEcho(state, false); }
void BM_AsyncEchoTls(benchmark::State& state) { asyncEcho(state, true); }
BENCHMARK(BM_AsyncEchoPlain)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_AsyncEchoTls)->Arg(64)->Arg(4096)->UseRealTime();

void asyncBulk(benchmark::State& state, bool tls) {
    AsyncPair pair(/*echo=*/false, tls);
    Data chunk(kBulkChunk, 'b');
    std::uint64_t written = 0, target = 0;
    // Two writes in flight keep the pipe full without queueing without bound.
    for (auto _ : state) {
        std::size_t chunks = kBulkPerIteration / kBulkChunk;
        for (std::size_t i = 0; i < chunks; ++i) {
            if (written >= 2) pair.client.writes.waitFor(written - 1);
            pair.clientSocket->writeData(chunk, -1, 1);
            ++written;
        }
        target += kBulkPerIteration;
        for (std::uint64_t v = pair.server->received.load(); v < target; v = pair.server->received.load())
            pair.server->received.wait(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkPerIteration));
}
void BM_AsyncBulkPlain(benchmark::State& state) { asyncBulk(state, false); }
void BM_AsyncBulkTls(benchmark::State& state) { asyncBulk(state, true); }
BENCHMARK(BM_AsyncBulkPlain)->UseRealTime();
BENCHMARK(BM_AsyncBulkTls)->UseRealTime();

// Connection set-up: connect, accept and (for TLS) the full handshake, per iteration.
void BM_AsyncConnectAndHandshake(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    for (auto _ : state) {
        AsyncPair pair(/*echo=*/true, tls);
        benchmark::DoNotOptimize(pair.serverSocket.get());
    }
}
BENCHMARK(BM_AsyncConnectAndHandshake)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace kavlo

BENCHMARK_MAIN();
