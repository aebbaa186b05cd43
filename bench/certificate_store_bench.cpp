// The local certificate authority: making an identity for a new name (a real RSA-2048 key),
// looking up a cached one, and full TLS handshakes per second served from a cached identity
// next to a bare OpenSSL server with the same certificate and key.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/net/TlsSettings.h"
#include "platform/net/TlsSettingsInternal.h"
#include "platform/tls/CertificateNative.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "tests/support/TestEnv.h"

namespace {

using kavlo::HTTPSCertificateStore;

struct Fixture {
    kavlo::test::TempRoot root;
    std::shared_ptr<HTTPSCertificateStore> store;
    Fixture() {
        kavlo::log::setMask(kavlo::log::kError);
        HTTPSCertificateStore::Options o;
        o.trustRoot = false;
        o.keyFileIterations = 1000;
        store = HTTPSCertificateStore::create(
            kavlo::Deployment({{"KAVLO_ROOT", root.path().string()}, {"KAVLO_KEYCHAIN_PASSWORD", "benchpass"}}), o);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

HTTPSCertificateStore::IdentityRef identity(const std::string& name) {
    std::promise<HTTPSCertificateStore::IdentityRef> done;
    fixture().store->identityForDomain(name, [&](HTTPSCertificateStore::IdentityRef id) { done.set_value(id); });
    return done.get_future().get();
}

void BM_IdentityForNewName(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        auto id = identity("new" + std::to_string(n++) + ".bench.test");
        if (!id) state.SkipWithError("no identity");
    }
}
BENCHMARK(BM_IdentityForNewName)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedIdentityLookup(benchmark::State& state) {
    identity("cached.bench.test");
    for (auto _ : state) {
        HTTPSCertificateStore::IdentityRef got;
        fixture().store->identityForDomain("cached.bench.test",
                                           [&](HTTPSCertificateStore::IdentityRef id) { got = id; });
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_CachedIdentityLookup)->ThreadRange(1, 8)->UseRealTime();

// A loopback TLS server doing full handshakes (no resumption), one connection at a time.
class Server {
public:
    explicit Server(SSL_CTX* ctx) : ctx_(ctx) {
        // A client that gives up mid-handshake must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        SSL_CTX_up_ref(ctx_);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx_, 0);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
                SSL_free(ssl);
                ::close(c);
            }
        });
    }
    ~Server() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    SSL_CTX* ctx_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

void handshakes(benchmark::State& state, SSL_CTX* serverCtx) {
    Server server(serverCtx);
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client),
                        kavlo::tls::NativeAccess::native(fixture().store->rootCertificate()));
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "shop.test");
        SSL_set1_host(ssl, "shop.test");
        if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    SSL_CTX_free(client);
}

void BM_HandshakeStoreIdentity(benchmark::State& state) {
    auto id = identity("shop.test");
    auto settings = kavlo::TlsSettings::makeServer();
    settings->setIdentity(id->certificate, id->key, {fixture().store->rootCertificate()});
    kavlo::OptError error;
    auto ctx = kavlo::netdetail::tlsContext(*settings, &error);
    if (!ctx) {
        state.SkipWithError("no context");
        return;
    }
    handshakes(state, ctx.get());
}
BENCHMARK(BM_HandshakeStoreIdentity)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HandshakeBareOpenSSL(benchmark::State& state) {
    auto id = identity("shop.test");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    using kavlo::tls::NativeAccess;
    SSL_CTX_use_certificate(ctx, NativeAccess::native(id->certificate));
    SSL_CTX_use_PrivateKey(ctx, NativeAccess::native(id->key));
    SSL_CTX_add1_chain_cert(ctx, NativeAccess::native(fixture().store->rootCertificate()));
    handshakes(state, ctx);
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_HandshakeBareOpenSSL)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
