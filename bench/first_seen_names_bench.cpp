// TLS handshakes per second on cached identities through the service's TLS listener (the
// interception path: ClientHello pre-read, the tunnel-or-terminate decision, the certificate
// store's cache, the handshake with our identity) while first-seen names arrive at the per-uid
// cap of new names a minute, against none arriving.
//
// The cached-name clients are `threads` threads doing full handshakes (no session resumption)
// one after another with server names from a small set made before the runs; each completed
// handshake counts. In the loaded runs one more client opens a connection for a name never seen
// before at the cap's pace (cap/60 a second), so each asks the store for a new identity (a new
// RSA-2048 key from the worker pool and a signature). Two listeners are measured: as the
// service runs them (the connection's process and user looked up) and without the look-up.
// Rounds interleave the listeners and the two kinds; the medians, their ratio and the load
// average are printed.
//
// Arguments: [seconds per run, default 5] [cap a minute, default the setting's 120] [threads, 4]
// [rounds, 5]. Needs KAVLO_TEST_PKI and KAVLO_SOURCE_DIR (run it from the build folder as the
// tests do).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/tls/CertificateNative.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/tests/support/FilterPathWorld.h"

using namespace kavlo;
using namespace kavlo::test;

namespace {

constexpr int kCachedNames = 8;

// One full handshake with `name` against the listener; true when it completed with our root.
bool handshake(SSL_CTX* client, std::uint16_t port, const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
        ok = SSL_connect(ssl) == 1;
        if (ok) SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::close(fd);
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
    double handshakesPerSecond = 0;
    int firstSeenMade = 0;
    int firstSeenClosed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int cap = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;
    const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    std::signal(SIGPIPE, SIG_IGN);
    log::setMask(log::kError);

    FilterPathWorld world(Clock::system(), false);
    if (!world.start()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    world.mapUid(static_cast<std::int64_t>(::getuid()));
    const Deployment deployment({{"KAVLO_ROOT", world.root.path().string()},
                                 {"KAVLO_KEYCHAIN_PASSWORD", "bench-keychain-password"},
                                 {"KAVLO_FIRST_SEEN_NAMES_PER_MINUTE", std::to_string(cap)}});
    // Real keys: the default key source, made ahead by the store's worker pool.
    HTTPSCertificateStore::Options o;
    o.firstSeenNamesPerMinute = deployment.firstSeenNamesPerMinute();
    o.trustRoot = false;
    o.keyFileIterations = 1000;
    auto store = HTTPSCertificateStore::create(deployment, o);
    if (store->rootCertificatePath().empty()) {
        std::fprintf(stderr, "no certificate store\n");
        return 1;
    }
    // Two listeners on one server: as the service runs it (each connection's process and user
    // looked up), and without the look-up (the TLS and certificate part alone).
    HTTPServerPtr server = HTTPServer::create();
    HTTPConfigurationPtr configs[2];
    for (int i = 0; i < 2; ++i) {
        auto config = std::make_shared<HTTPConfiguration>();
        config->applyDeployment(deployment);
        config->setProcessInfoHeader(i == 0);
        config->setSslConnection(true);
        config->setSslManager(std::make_shared<SSLConnectionManager>(world.user, store, world.cache, "kavlo.invalid"));
        config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
        config->setResponseContext(world.context);
        if (server->listenOnPort(0, HTTPServer::kLoopbackInterface, config)) return 1;
        configs[i] = config;
    }
    if (server->start()) return 1;
    // Known once the server listens.
    const std::uint16_t ports[2] = {static_cast<std::uint16_t>(configs[0]->port()),
                                    static_cast<std::uint16_t>(configs[1]->port())};

    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client), tls::NativeAccess::native(store->rootCertificate()));
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(client, SSL_OP_NO_TICKET);

    std::vector<std::string> cached;
    for (int i = 0; i < kCachedNames; ++i) {
        cached.push_back(std::string("cached").append(std::to_string(i)).append(".bench.test"));
        if (!handshake(client, ports[0], cached.back())) {
            std::fprintf(stderr, "no handshake for %s\n", cached.back().c_str());
            return 1;
        }
    }

    int nextNew = 0;
    auto measure = [&](std::uint16_t port, bool withNewNames) {
        std::atomic<bool> stop{false};
        std::atomic<long> done{0}, failed{0};
        Run run;
        std::thread arrivals;
        if (withNewNames) {
            arrivals = std::thread([&] {
                const auto interval = std::chrono::duration<double>(60.0 / cap);
                auto due = std::chrono::steady_clock::now();
                while (!stop.load()) {
                    if (handshake(client, port,
                                  std::string("new").append(std::to_string(nextNew++)).append(".bench.test")))
                        ++run.firstSeenMade;
                    else ++run.firstSeenClosed;
                    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
                    while (!stop.load() && std::chrono::steady_clock::now() < due)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
        std::vector<std::thread> clients;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t) {
            clients.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); !stop.load(); ++i) {
                    if (handshake(client, port, cached[i % cached.size()])) ++done;
                    else ++failed;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        for (auto& c : clients) c.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (arrivals.joinable()) arrivals.join();
        if (failed.load() > 0) std::fprintf(stderr, "%ld cached-name handshakes failed\n", failed.load());
        run.handshakesPerSecond = static_cast<double>(done.load()) / elapsed;
        return run;
    };

    const char* kinds[2] = {"as the service (peer look-up on)", "TLS and certificates only (no peer look-up)"};
    std::vector<double> none[2], loaded[2];
    int made = 0, closed = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            none[i].push_back(measure(ports[i], false).handshakesPerSecond);
            const Run r = measure(ports[i], true);
            loaded[i].push_back(r.handshakesPerSecond);
            made += r.firstSeenMade;
            closed += r.firstSeenClosed;
        }
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf(
        "| listener | cached-name handshakes/s, no first-seen names | with first-seen names at %d/min | ratio | load "
        "average |\n|---|---|---|---|---|\n",
        cap);
    for (int i = 0; i < 2; ++i) {
        const double n = median(none[i]), l = median(loaded[i]);
        std::printf("| %s | %.0f | %.0f | %.2fx | %.1f %.1f %.1f |\n", kinds[i], n, l, n > 0 ? l / n : 0.0, load[0],
                    load[1], load[2]);
    }
    std::printf(
        "(%d client threads, %d interleaved rounds of %d s each, medians; first-seen names made %d, closed %d)\n",
        threads, rounds, seconds, made, closed);
    std::fflush(stdout);
    std::_Exit(0);  // the stand-ins' and the pool's threads are not joined
}
