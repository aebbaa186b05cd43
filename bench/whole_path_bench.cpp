// The whole filtering road under load, as ratios to the same client talking to a site directly.
//
// Runs the service's plain and TLS filtering listeners with the filter responder in this
// process; a fast filter-server stand-in (HTTPS, as deployed) and a fast site (plain and HTTPS)
// run in a forked child (see FastHttpServer.h), so the service is what is measured. The load
// client is wrk (64 connections, 4 threads). With 14 or more CPUs the service runs on CPUs 0-7,
// the stand-ins on 8-10 and wrk on the rest. Each rate row runs direct and through the service
// in turn, three rounds, and prints the medians, their ratio and the load average. Rows:
//   1 KiB GET, keep-alive; 1 KiB GET, a new connection per request; 100 KiB; 10 MiB (these two
//   with the service's CPU per body byte beside AES-128-GCM's own, measured in the same run);
//   new TLS connections through interception (cached identity) against new TLS connections to
//   the site; the service on 6 and 8 CPUs against 1 (1 KiB keep-alive through the service);
//   a first-seen TLS name's time to its reply, alone and 20 at once (once the keys made ahead
//   are there, again right after, and as the row starts, which right after the service's start
//   is before they are made);
//   new connections (connect to reply, from another process) while one uid holds 3,000 and
//   10,000 idle sockets on the listener, from that uid and from another;
//   another uid's new connections while one (capped) uid opens 10,000 at once.
// Arguments: [seconds per run, default 3] [rows, e.g. "1,2" (default all: 1-9)]. Needs
// KAVLO_TEST_PKI and KAVLO_SOURCE_DIR (run it from the build folder as the tests do) and wrk.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/FastHttpServer.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/peer/PeerLookup.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connections/PeerConnectionLimit.h"
#include "service/KavloService/Proxy/Connections/PeerIdentification.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/tests/support/FilterPathWorld.h"

using namespace kavlo;
using namespace kavlo::test;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr const char* kFilterPath = "/kavlo2/filter.php";
// The name the TLS rows use: it resolves to loopback, and it is no service name, so it is
// intercepted.
constexpr const char* kTlsName = "localhost";

struct Page {
    const char* path;
    std::size_t bytes;
};
const Page kPages[] = {{"/b1k", 1024}, {"/b100k", 100 * 1024}, {"/b10m", 10 * 1024 * 1024}};

// What the stand-in child reports, in memory shared with it.
struct Shared {
    std::atomic<int> ready{0};
    int sitePort = 0, siteTlsPort = 0, filterPort = 0;
    std::atomic<std::uint64_t> filterRequests{0}, filterConnections{0}, filterCloseRequests{0};
};

struct Cpus {
    bool pinned = false;
    std::string service = "0-7", standins = "8-10", client = "11-14";
    int serviceCount = 8;
};

Cpus planCpus() {
    Cpus c;
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n >= 14) {
        c.pinned = true;
        c.client = bench::join("11-", std::to_string(n - 1));
    } else {
        c.serviceCount = static_cast<int>(std::max(1L, n / 2));
    }
    return c;
}

void setMask(pid_t tid, int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = first; i < first + count; ++i) CPU_SET(i, &set);
    ::sched_setaffinity(tid, sizeof set, &set);
}

// Every thread of this process (the service's) on CPUs first..first+count-1.
void pinThisProcess(int first, int count) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        setMask(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())), first, count);
    }
}

[[noreturn]] void runStandins(Shared* shared, const Cpus& cpus) {
    if (cpus.pinned) setMask(0, 8, 3);
    auto pages = std::make_shared<std::unordered_map<std::string, std::shared_ptr<const bench::FastReply>>>();
    for (const Page& p : kPages) (*pages)[p.path] = bench::FastReply::make(200, "OK", std::string(p.bytes, 'x'));
    bench::FastHttpServer::Options plain;
    plain.threads = 3;
    bench::FastHttpServer::Options tls = plain;
    tls.chainFile = pkiFile("server-chain.pem");
    tls.keyFile = pkiFile("server.key");
    bench::FastHttpServer site(plain, bench::siteRouter(pages));
    bench::FastHttpServer siteTls(tls, bench::siteRouter(pages));
    bench::FastHttpServer filter(tls, bench::filterRouter(pages, kFilterPath, kFilterToken));
    if (!site.start() || !siteTls.start() || !filter.start()) std::_Exit(2);
    shared->sitePort = site.port();
    shared->siteTlsPort = siteTls.port();
    shared->filterPort = filter.port();
    shared->ready = 1;
    for (;;) {
        shared->filterRequests = filter.requests();
        shared->filterConnections = filter.connections();
        shared->filterCloseRequests = filter.closeRequests();
        if (::getppid() == 1) std::_Exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The client's user (nobody), mapped to the bench's profile like the service's own.
constexpr uid_t kClientUid = 65534;

// Requests per second wrk reports, or 0.
double runWrk(const Cpus& cpus, const std::string& url, const std::string& host, bool newConnections, int seconds) {
    std::string command;
    if (cpus.pinned) command += bench::join("taskset -c ", cpus.client, " ");
    // As a filtered child is: a user of its own, not the service's (whose own processes, and the
    // stand-ins', would be among the client's for the peer look-up).
    if (::getuid() == 0)
        command += bench::join("setpriv --reuid=", std::to_string(kClientUid), " --regid=", std::to_string(kClientUid),
                               " --clear-groups ");
    command += bench::join("wrk -t4 -c64 -d", std::to_string(seconds), "s");
    if (!host.empty()) command += bench::join(" -H 'Host: ", host, "'");
    if (newConnections) command += " -H 'Connection: close'";
    command += bench::join(" '", url, "' 2>&1");
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        double v = 0;
        if (std::sscanf(line, "Requests/sec: %lf", &v) == 1) rate = v;
        const std::string text(line);
        if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos)
            std::fprintf(stderr, "wrk %s: %s", url.c_str(), line);
    }
    ::pclose(p);
    return rate;
}

// CPU seconds (user and system) used so far by process `pid`, 0 for this process.
// This process's CPU seconds in the kernel.
double kernelCpuSeconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_stime.tv_sec) + static_cast<double>(use.ru_stime.tv_usec) / 1e6;
}

double cpuSeconds(pid_t pid = 0) {
    if (pid == 0) {
        rusage use{};
        ::getrusage(RUSAGE_SELF, &use);
        return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
               static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    }
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buffer[1024] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    const char* p = std::strrchr(buffer, ')');
    if (!p || n == 0) return 0;
    unsigned long utime = 0, stime = 0;
    // After the name: state and eleven fields, then utime and stime (in clock ticks).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Nanoseconds one core spends decrypting a byte of 16 KiB AES-128-GCM records (what the
// filter connection's TLS does with every body byte): the floor for the service's CPU per
// body byte on the large rows.
double cipherNanosecondsPerByte() {
    constexpr std::size_t kRecord = 16384;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    std::vector<unsigned char> plain(kRecord, 0x5a), sealed(kRecord), opened(kRecord);
    unsigned char tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(kRecord));
    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    std::size_t records = 0;
    bool ok = true;
    const auto start = Clock_::now();
    while (Clock_::now() - start < std::chrono::milliseconds(500)) {
        for (int i = 0; i < 64; ++i, ++records) {
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_DecryptUpdate(ctx, opened.data(), &n, sealed.data(), static_cast<int>(kRecord));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag);
            ok = EVP_DecryptFinal_ex(ctx, opened.data() + n, &n) == 1 && ok;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock_::now() - start).count();
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 1e9 * seconds / static_cast<double>(records * kRecord) : 0;
}

std::string loadAverage() {
    double load[3] = {};
    ::getloadavg(load, 3);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one reply with a Content-Length; false on a close or time-out before its end.
template <typename Read>
bool readReply(Read read) {
    std::string in;
    char buffer[16384];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
        const long n = read(buffer, sizeof buffer);
        if (n <= 0) return false;
        in.append(buffer, static_cast<std::size_t>(n));
        if (want == std::string::npos) {
            const auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto at = in.find("Content-Length: ");
            if (at == std::string::npos || at > end) return false;
            want = end + 4 + std::stoul(in.substr(at + 16));
            if (in.compare(9, 3, "200") != 0) return false;
        }
    }
    return true;
}

// A new plain connection, one 1 KiB request and its reply: the seconds it took, or -1.
// `connected`: where the seconds until the connect returned go.
double plainGet(int port, const std::string& host, double* connected = nullptr) {
    const auto start = Clock_::now();
    const int fd = connectLoopback(port);
    if (fd < 0) return -1;
    if (connected) *connected = std::chrono::duration<double>(Clock_::now() - start).count();
    const std::string request = bench::join("GET /b1k HTTP/1.1\r\nHost: ", host, "\r\nConnection: close\r\n\r\n");
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    ok = ok && readReply([fd](char* b, std::size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); });
    ::close(fd);
    return ok ? std::chrono::duration<double>(Clock_::now() - start).count() : -1;
}

// A new TLS connection naming `name`, one request and its reply: the seconds it took, or -1.
double tlsGet(int port, const std::string& name) {
    const auto start = Clock_::now();
    const int fd = connectLoopback(port);
    if (fd < 0) return -1;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    bool ok = SSL_connect(ssl) == 1;
    const std::string request = bench::join("GET /b1k HTTP/1.1\r\nHost: ", name, "\r\nConnection: close\r\n\r\n");
    ok = ok && SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
    ok = ok &&
         readReply([ssl](char* b, std::size_t n) { return static_cast<long>(SSL_read(ssl, b, static_cast<int>(n))); });
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return ok ? std::chrono::duration<double>(Clock_::now() - start).count() : -1;
}

const Cpus* gCpus = nullptr;

// In a child process as `uid` on the client's CPUs: `work` fills `count` doubles, returned.
template <typename Work>
std::vector<double> inChild(uid_t uid, std::size_t count, Work work) {
    void* memory =
        ::mmap(nullptr, sizeof(double) * (count + 1), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* out = static_cast<double*>(memory);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (gCpus && gCpus->pinned) setMask(0, 11, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 11);
        if (uid != ::getuid() && ::setuid(uid) != 0) std::_Exit(3);
        work(out);
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<double> values(out, out + count);
    ::munmap(memory, sizeof(double) * (count + 1));
    return values;
}

// A child process of `uid` that, once a byte arrives on `go`, opens `count` connections to
// `port` as fast as it can and holds them; after `settle` seconds it writes to `done` how many
// it opened, how many the service has closed since, and the burst's seconds. Its pid.
pid_t burstConnections(int port, int count, uid_t uid, int go, int done, double settle) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (gCpus && gCpus->pinned) setMask(0, 11, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 11);
    if (::setuid(uid) != 0) std::_Exit(3);
    char byte;
    if (::read(go, &byte, 1) != 1) std::_Exit(4);
    const auto start = Clock_::now();
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = connectLoopback(port);
        if (fd >= 0) fds.push_back(fd);
    }
    const double took = std::chrono::duration<double>(Clock_::now() - start).count();
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    int closed = 0;
    for (int fd : fds) {
        char b;
        const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    const double report[3] = {static_cast<double>(fds.size()), static_cast<double>(closed), took};
    if (::write(done, report, sizeof report) != sizeof report) std::_Exit(5);
    std::_Exit(0);
}

// A child process of uid 0 holding `count` idle connections on `port`; its pid.
pid_t holdIdleSockets(int port, int count) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (gCpus && gCpus->pinned) setMask(0, 11, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 11);
        ::close(ready[0]);
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = connectLoopback(port);
            if (fd >= 0) fds.push_back(fd);
        }
        const int held = static_cast<int>(fds.size());
        if (::write(ready[1], &held, sizeof held) < 0) std::_Exit(1);
        ::pause();
        std::_Exit(0);
    }
    ::close(ready[1]);
    int held = 0;
    if (::read(ready[0], &held, sizeof held) != sizeof held) held = -1;
    ::close(ready[0]);
    if (held != count) std::fprintf(stderr, "idle holder connected %d of %d\n", held, count);
    return pid;
}

// What the plain listener's peer look-ups of one row cost: how they found the process, and
// descriptor links read per look-up.
void printLookups(const PeerLookup::Stats& before, const PeerLookup::Stats& after) {
    const std::uint64_t hits = after.indexHits - before.indexHits, incremental = after.incremental - before.incremental,
                        reread = after.reread - before.reread, missed = after.notFound - before.notFound;
    const std::uint64_t all = hits + incremental + reread + missed + (after.otherUsers - before.otherUsers);
    if (all == 0) return;
    std::fprintf(stderr,
                 "  peer look-ups: %llu (index %llu, new slots %llu, re-read %llu, not found %llu), %.1f links "
                 "read each\n",
                 static_cast<unsigned long long>(all), static_cast<unsigned long long>(hits),
                 static_cast<unsigned long long>(incremental), static_cast<unsigned long long>(reread),
                 static_cast<unsigned long long>(missed),
                 static_cast<double>(after.slotsRead - before.slotsRead) / static_cast<double>(all));
}

bool wanted(const std::set<int>& rows, int row) { return rows.empty() || rows.count(row) > 0; }

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::set<int> rows;
    if (argc > 2) {
        for (const char* p = argv[2]; *p;) {
            rows.insert(std::atoi(p));
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
        }
    }
    log::setMask(log::kError);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const Cpus cpus = planCpus();
    gCpus = &cpus;

    // The stand-ins first, before this process has threads.
    auto* shared =
        new (::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Shared();
    const pid_t standins = ::fork();
    if (standins == 0) runStandins(shared, cpus);
    // Stand-ins that could not start (no test PKI, say) end their process: no waiting for ever.
    while (shared->ready.load() == 0) {
        if (::waitpid(standins, nullptr, WNOHANG) == standins) {
            std::fprintf(stderr, "the stand-ins could not start (KAVLO_TEST_PKI and KAVLO_SOURCE_DIR set?)\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    FilterPathWorld world(Clock::system(), true);
    if (!world.start()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // By name, as deployed: the client resumes TLS sessions by server name.
    world.settings->setFilterURL(bench::join("https://localhost:", std::to_string(shared->filterPort), kFilterPath));
    constexpr uid_t kOtherUid = kClientUid;
    world.user->setMacUserProfileMap(
        KavloUser::UidMap{{static_cast<std::int64_t>(::getuid()), kProfileId}, {kOtherUid, kProfileId}});

    auto config = std::make_shared<HTTPConfiguration>();
    config->setProcessInfoHeader(true);
    config->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
    config->setResponseContext(world.context);
    // The plain listener's identification is the bench's own, so each row can say what its
    // look-ups cost.
    HTTPServer::Options serverOptions;
    serverOptions.peerIdentification = std::make_shared<PeerIdentification>();
    const std::shared_ptr<PeerLookup> lookups = serverOptions.peerIdentification->lookup();
    // The service's own cap on one user's connections (its default), so a burst meets it.
    config->setConnectionLimit(std::make_shared<PeerConnectionLimit>(1024));
    HTTPServerPtr server = HTTPServer::create(serverOptions);
    if (server->listenOnPort(0, HTTPServer::kLoopbackInterface, config) || server->start()) return 1;

    const Deployment deployment({{"KAVLO_ROOT", world.root.path().string()},
                                 {"KAVLO_KEYCHAIN_PASSWORD", "bench-keychain-password"},
                                 {"KAVLO_ORGANISATION_NAME", "Kavlo Bench"}});
    HTTPSCertificateStore::Options storeOptions;
    storeOptions.clock = Clock::system();
    storeOptions.trustRoot = false;
    storeOptions.keyFileIterations = 1000;
    auto store = HTTPSCertificateStore::create(deployment, storeOptions);
    auto manager = std::make_shared<SSLConnectionManager>(world.user, store, world.cache, "service.kavlo.invalid");
    auto tlsConfig = std::make_shared<HTTPConfiguration>();
    tlsConfig->setProcessInfoHeader(true);
    tlsConfig->setSslConnection(true);
    tlsConfig->setSslManager(manager);
    tlsConfig->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
    tlsConfig->setResponseContext(world.context);
    HTTPServerPtr tlsServer = HTTPServer::create();
    if (tlsServer->listenOnPort(0, HTTPServer::kLoopbackInterface, tlsConfig) || tlsServer->start()) return 1;

    const int plainPort = config->port(), tlsPort = tlsConfig->port();
    const std::string service = bench::join("http://127.0.0.1:", std::to_string(plainPort));
    const std::string direct = bench::join("http://127.0.0.1:", std::to_string(shared->sitePort));
    const std::string serviceTls = bench::join("https://", kTlsName, ":", std::to_string(tlsPort));
    const std::string directTls = bench::join("https://", kTlsName, ":", std::to_string(shared->siteTlsPort));
    if (cpus.pinned) pinThisProcess(0, 8);

    // Warm up: the identity of the TLS name, the filter connections.
    if (tlsGet(tlsPort, kTlsName) < 0) std::fprintf(stderr, "the intercepted TLS request failed\n");
    const std::string siteHost = bench::join("127.0.0.1:", std::to_string(shared->sitePort));
    if (plainGet(plainPort, siteHost) < 0) std::fprintf(stderr, "the plain request through the service failed\n");

    std::printf(
        "CPUs: %s\n\n",
        cpus.pinned
            ? bench::join("service ", cpus.service, ", stand-ins ", cpus.standins, ", wrk ", cpus.client).c_str()
            : "not pinned (fewer than 14)");
    std::printf("| work | direct | through the service | ratio | load average |\n|---|---|---|---|---|\n");
    struct RateRow {
        int number;
        const char* name;
        std::string directURL, serviceURL, serviceHost;
        bool newConnections;
        std::size_t bodyBytes = 0;  // set: the row's CPU per body byte is printed beside the cipher's
    };
    // Through the plain listener the Host field names the site, as a redirected browser's does.
    const std::vector<RateRow> rateRows = {
        {1, "1 KiB GET, keep-alive (req/s)", direct + "/b1k", service + "/b1k", siteHost, false},
        {2, "1 KiB GET, a new connection per request (req/s)", direct + "/b1k", service + "/b1k", siteHost, true},
        {3, "100 KiB GET (req/s)", direct + "/b100k", service + "/b100k", siteHost, false, 100 * 1024},
        {4, "10 MiB GET (req/s)", direct + "/b10m", service + "/b10m", siteHost, false, 10 * 1024 * 1024},
        {5, "new TLS connections through interception, cached identity (req/s)", directTls + "/b1k",
         serviceTls + "/b1k", "", true},
    };
    // The key pool makes its stock of keys ahead on a thread of the service's own after the
    // start; counted in the service's CPU it would be charged to the rows' bytes and requests.
    if (std::any_of(rateRows.begin(), rateRows.end(), [&](const RateRow& r) { return wanted(rows, r.number); }) ||
        wanted(rows, 6)) {
        const auto waitStart = Clock_::now();
        while (store->keysInStock() < HTTPSCertificateStore::kKeyStockInUse &&
               Clock_::now() - waitStart < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "  keys made ahead before the rate rows: %zu after %.1f s\n", store->keysInStock(),
                     std::chrono::duration<double>(Clock_::now() - waitStart).count());
    }
    for (const RateRow& row : rateRows) {
        if (!wanted(rows, row.number)) continue;
        std::vector<double> d, s;
        const std::uint64_t filterConnections = shared->filterConnections, filterRequests = shared->filterRequests,
                            filterCloses = shared->filterCloseRequests;
        const PeerLookup::Stats lookupsBefore = lookups->stats();
        // CPU per request of the service and of the stand-ins, direct and through the service.
        double siteDirect = 0, serviceThrough = 0, standinsThrough = 0, requestsDirect = 0, requestsThrough = 0,
               serviceKernel = 0;
        for (int round = 0; round < 3; ++round) {
            double before = cpuSeconds(standins);
            d.push_back(runWrk(cpus, row.directURL, "", row.newConnections, seconds));
            siteDirect += cpuSeconds(standins) - before;
            requestsDirect += d.back() * seconds;
            const double serviceBefore = cpuSeconds(), kernelBefore = kernelCpuSeconds();
            before = cpuSeconds(standins);
            s.push_back(runWrk(cpus, row.serviceURL, row.serviceHost, row.newConnections, seconds));
            serviceThrough += cpuSeconds() - serviceBefore;
            serviceKernel += kernelCpuSeconds() - kernelBefore;
            standinsThrough += cpuSeconds(standins) - before;
            requestsThrough += s.back() * seconds;
        }
        const double dm = median(d), sm = median(s);
        if (requestsDirect > 0 && requestsThrough > 0)
            std::fprintf(stderr,
                         "  CPU per request: direct, the site %.1f us; through, the service %.1f us (%.1f of "
                         "it in the kernel) and the stand-ins %.1f us\n",
                         1e6 * siteDirect / requestsDirect, 1e6 * serviceThrough / requestsThrough,
                         1e6 * serviceKernel / requestsThrough, 1e6 * standinsThrough / requestsThrough);
        std::printf("| %s | %.0f | %.0f | %.2fx | %s |\n", row.name, dm, sm, dm > 0 ? sm / dm : 0.0,
                    loadAverage().c_str());
        if (row.bodyBytes > 0 && requestsThrough > 0) {
            // The cipher measured now, beside the row, on a machine others may be using too.
            const double cipher = cipherNanosecondsPerByte();
            const double bytes = requestsThrough * static_cast<double>(row.bodyBytes);
            const double perByte = 1e9 * serviceThrough / bytes, kernelPerByte = 1e9 * serviceKernel / bytes;
            // The body path: TLS from the filter server decrypted into the read's own block, written
            // to the plain client socket from it (the kernel's share is the two sockets' copies).
            std::printf(
                "| %s: service CPU per body byte (ns), against AES-128-GCM decryption on one core | %.3f "
                "(cipher) | %.3f (kernel %.3f, the rest %.3f; body path: TLS decrypted into the read's block, "
                "plain send) | %.1fx the cipher | %s |\n",
                row.name, cipher, perByte, kernelPerByte, perByte - kernelPerByte, cipher > 0 ? perByte / cipher : 0.0,
                loadAverage().c_str());
        }
        std::fprintf(stderr, "  filter server: %llu requests on %llu new connections, %llu asked to close\n",
                     static_cast<unsigned long long>(shared->filterRequests - filterRequests),
                     static_cast<unsigned long long>(shared->filterConnections - filterConnections),
                     static_cast<unsigned long long>(shared->filterCloseRequests - filterCloses));
        if (!row.serviceHost.empty()) printLookups(lookupsBefore, lookups->stats());
        std::fflush(stdout);
    }

    if (wanted(rows, 6)) {
        // The same 1 KiB keep-alive load through the service on 1, 6 and 8 CPUs, in turn each
        // round, with the service's CPU per request at each.
        const std::vector<int> counts = {1, std::min(6, cpus.serviceCount), cpus.serviceCount};
        std::vector<std::vector<double>> rates(counts.size());
        std::vector<double> cpu(counts.size()), requests(counts.size());
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < counts.size(); ++i) {
                if (cpus.pinned) pinThisProcess(0, counts[i]);
                const double before = cpuSeconds();
                rates[i].push_back(runWrk(cpus, service + "/b1k", siteHost, false, seconds));
                cpu[i] += cpuSeconds() - before;
                requests[i] += rates[i].back() * seconds;
            }
        }
        if (cpus.pinned) pinThisProcess(0, 8);
        const double o = median(rates[0]);
        for (std::size_t i = 1; i < counts.size(); ++i) {
            const double e = median(rates[i]);
            std::printf(
                "| throughput on %d CPUs against 1 (req/s, through the service; service CPU per request) | %.0f (1; "
                "%.1f us) | %.0f (%d; %.1f us) | %.2fx | %s |\n",
                counts[i], o, requests[0] > 0 ? 1e6 * cpu[0] / requests[0] : 0.0, e, counts[i],
                requests[i] > 0 ? 1e6 * cpu[i] / requests[i] : 0.0, o > 0 ? e / o : 0.0, loadAverage().c_str());
        }
        std::fflush(stdout);
    }

    if (wanted(rows, 7)) {
        // First-seen names: each name new to the store; the cached name for comparison. Each
        // child names its own ("a", "b", ...): the serial does not come back from a child.
        static std::atomic<int> serial{0};
        auto freshName = [](const char* round) {
            return bench::join(round, std::to_string(serial++), "-", std::to_string(::getpid()), ".bench.test");
        };
        // In a child process: its client threads stay off the service's CPUs.
        constexpr std::size_t kAtOnce = 20;
        const auto v = inChild(::getuid(), 10, [&](double* out) {
            for (int i = 0; i < 5; ++i) out[i] = tlsGet(tlsPort, kTlsName) * 1000;
            for (int i = 0; i < 5; ++i) out[5 + i] = tlsGet(tlsPort, freshName("a")) * 1000;
        });
        // `kAtOnce` names at once; the seconds until all replied, negative when one failed.
        auto burst = [&](const char* round) {
            const auto b = inChild(::getuid(), 1 + kAtOnce, [&](double* out) {
                const auto start = Clock_::now();
                std::vector<std::thread> clients;
                for (std::size_t i = 0; i < kAtOnce; ++i) {
                    clients.emplace_back([&, i, name = freshName(round)] { out[1 + i] = tlsGet(tlsPort, name); });
                }
                for (auto& t : clients) t.join();
                out[0] = std::chrono::duration<double>(Clock_::now() - start).count();
            });
            return std::any_of(b.begin(), b.end(), [](double x) { return x < 0; }) ? -b[0] : b[0];
        };
        // Right after the service started the keys made ahead are not there yet; a service that
        // has been intercepting for a few seconds has them.
        const double cold = burst("b");
        const auto waitStart = Clock_::now();
        while (store->keysInStock() < HTTPSCertificateStore::kKeyStockInUse &&
               Clock_::now() - waitStart < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double waited = std::chrono::duration<double>(Clock_::now() - waitStart).count();
        const std::size_t stock = store->keysInStock();
        const double warm = burst("c");
        const double again = burst("d");
        const std::vector<double> cached(v.begin(), v.begin() + 5), single(v.begin() + 5, v.begin() + 10);
        const bool failed = std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
        std::printf(
            "| a first-seen TLS name (ms to its reply, median of 5 / max) | cached: %.1f | %.1f / %.1f%s | – | %s |\n",
            median(cached), median(single), *std::max_element(single.begin(), single.end()),
            failed ? " (some failed)" : "", loadAverage().c_str());
        auto burstRow = [&](const char* what, double seconds) {
            std::printf("| %s | – | %.2f%s | – | %s |\n", what, std::abs(seconds), seconds < 0 ? " (some failed)" : "",
                        loadAverage().c_str());
        };
        burstRow("20 first-seen TLS names at once (s until all replied)", warm);
        burstRow("20 more at once right after (keys made ahead partly used up)", again);
        burstRow("20 at once as the row starts (keys made ahead as far as they got)", cold);
        std::fprintf(stderr, "  keys made ahead: %zu after %.1f s of waiting\n", stock, waited);
        std::fflush(stdout);
    }

    if (wanted(rows, 8)) {
        // New connections from another process while uid 0 holds idle sockets: measured from
        // uid 0 (the holder's) and from another uid.
        constexpr std::size_t kSamples = 200;
        auto measure = [&](uid_t uid) {
            auto v = inChild(uid, kSamples, [&](double* out) {
                for (std::size_t i = 0; i < kSamples; ++i) out[i] = plainGet(plainPort, siteHost) * 1000;
            });
            const bool failed = std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
            return std::make_pair(v, failed);
        };
        auto [baseRoot, f0] = measure(0);
        auto [baseOther, f1] = measure(kOtherUid);
        for (int idle : {3000, 10000}) {
            const pid_t holder = holdIdleSockets(plainPort, idle);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            auto [root, f2] = measure(0);
            auto [other, f3] = measure(kOtherUid);
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            std::printf(
                "| new connections while uid 0 holds %d idle sockets (ms connect to reply, p50 / p99) | "
                "none idle: uid 0 %.2f / %.2f, uid %u %.2f / %.2f | uid 0 %.2f / %.2f, uid %u %.2f / %.2f%s | "
                "added p50 %.2f / %.2f | %s |\n",
                idle, percentile(baseRoot, 0.5), percentile(baseRoot, 0.99), kOtherUid, percentile(baseOther, 0.5),
                percentile(baseOther, 0.99), percentile(root, 0.5), percentile(root, 0.99), kOtherUid,
                percentile(other, 0.5), percentile(other, 0.99), (f0 || f1 || f2 || f3) ? " (some failed)" : "",
                percentile(root, 0.5) - percentile(baseRoot, 0.5), percentile(other, 0.5) - percentile(baseOther, 0.5),
                loadAverage().c_str());
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    if (wanted(rows, 9)) {
        // Another uid's new connections (connect to reply, one every 2 ms) from before to after
        // the moment a third uid, under the per-user cap, opens 10,000 connections at once.
        constexpr uid_t kBurstUid = kClientUid - 1;
        constexpr int kBurst = 10000;
        constexpr std::size_t kBefore = 100, kDuring = 600;
        world.user->setMacUserProfileMap(KavloUser::UidMap{
            {static_cast<std::int64_t>(::getuid()), kProfileId}, {kOtherUid, kProfileId}, {kBurstUid, kProfileId}});
        int go[2], done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0) return 1;
        const pid_t burster = burstConnections(plainPort, kBurst, kBurstUid, go[0], done[1], 2.0);
        // Each sample: seconds since the burst began (negative before it) and its milliseconds.
        // and the milliseconds of it until the connect returned (the kernel's part).
        auto samples = inChild(kOtherUid, 3 * (kBefore + kDuring), [&](double* out) {
            double connected = 0;
            for (std::size_t i = 0; i < kBefore; ++i) {
                out[3 * i] = -1;
                out[3 * i + 1] = plainGet(plainPort, siteHost, &connected) * 1000;
                out[3 * i + 2] = connected * 1000;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const auto start = Clock_::now();
            if (::write(go[1], "g", 1) != 1) std::_Exit(6);
            for (std::size_t i = kBefore; i < kBefore + kDuring; ++i) {
                out[3 * i] = std::chrono::duration<double>(Clock_::now() - start).count();
                out[3 * i + 1] = plainGet(plainPort, siteHost, &connected) * 1000;
                out[3 * i + 2] = connected * 1000;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        double report[3] = {-1, -1, -1};
        if (::read(done[0], report, sizeof report) != sizeof report) std::fprintf(stderr, "the burst did not report\n");
        ::kill(burster, SIGKILL);
        ::waitpid(burster, nullptr, 0);
        for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
        std::vector<double> before, first, later;
        bool failed = false;
        double slowest = -1, slowestConnect = 0;  // the slowest of the first second, and its connect
        for (std::size_t i = 0; i < kBefore + kDuring; ++i) {
            const double at = samples[3 * i], ms = samples[3 * i + 1];
            if (ms < 0) failed = true;
            (at < 0 ? before : at < 1.0 ? first : later).push_back(ms);
            if (at >= 0 && at < 1.0 && ms > slowest) slowest = ms, slowestConnect = samples[3 * i + 2];
        }
        auto most = [](const std::vector<double>& v) {
            return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
        };
        std::printf(
            "| another uid's new connections while uid %u opens %d at once (ms connect to reply, p50 / p99 / max) | "
            "before %.2f / %.2f / %.2f | first second %.2f / %.2f / %.2f (%zu samples), after %.2f / %.2f / %.2f%s | "
            "added p50 %.2f, max %.2f (%.2f of it until the connect returned) | the burst: %.0f opened in %.0f ms, "
            "%.0f closed by the cap | %s |\n",
            kBurstUid, kBurst, percentile(before, 0.5), percentile(before, 0.99), most(before), percentile(first, 0.5),
            percentile(first, 0.99), most(first), first.size(), percentile(later, 0.5), percentile(later, 0.99),
            most(later), failed ? " (some failed)" : "", percentile(first, 0.5) - percentile(before, 0.5),
            most(first) - most(before), slowestConnect, report[0], report[2] * 1000, report[1], loadAverage().c_str());
        std::fflush(stdout);
    }
    ::kill(standins, SIGKILL);
    std::_Exit(0);  // the stand-ins' and the pool's threads are not joined
}
