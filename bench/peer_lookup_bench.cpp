// Cost of identifying the peer of one accepted loopback connection, while this process holds
// `range(0)` loopback connections (both ends are ours, so /proc/net/tcp and our fd table grow).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/peer/PeerLookup.h"

namespace {

using kavlo::PeerLookup;
using kavlo::TcpEndpoint;

struct Connections {
    int listener = -1;
    std::vector<int> fds;
    TcpEndpoint peer, local;

    explicit Connections(int count) {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage sa{};
        socklen_t len = TcpEndpoint::parse("127.0.0.1", 0)->toSockaddr(sa);
        ::bind(listener, reinterpret_cast<sockaddr*>(&sa), len);
        ::listen(listener, 4096);
        len = sizeof sa;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        for (int i = 0; i < count; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
                ::close(c);
                break;
            }
            int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            fds.push_back(c);
            fds.push_back(a);
            if (i == count / 2) {
                sockaddr_storage p{}, l{};
                socklen_t pl = sizeof p, ll = sizeof l;
                ::getpeername(a, reinterpret_cast<sockaddr*>(&p), &pl);
                ::getsockname(a, reinterpret_cast<sockaddr*>(&l), &ll);
                peer = *TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&p), pl);
                local = *TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&l), ll);
            }
        }
    }
    ~Connections() {
        for (int fd : fds) ::close(fd);
        ::close(listener);
    }
};

void run(benchmark::State& state, bool sockDiag, bool warm) {
    Connections connections(static_cast<int>(state.range(0)));
    PeerLookup lookup("/proc", sockDiag);
    for (auto _ : state) {
        if (!warm) lookup.clearCache();
        auto id = lookup.identify(connections.peer, connections.local);
        if (!id || id->pid != ::getpid()) {
            state.SkipWithError("peer not found");
            break;
        }
        benchmark::DoNotOptimize(id);
    }
    state.counters["connections"] = static_cast<double>(connections.fds.size() / 2);
}

void BM_SockDiagWarmCache(benchmark::State& s) { run(s, true, true); }
void BM_SockDiagColdCache(benchmark::State& s) { run(s, true, false); }
void BM_ProcNetWarmCache(benchmark::State& s) { run(s, false, true); }

void BM_OwnerOnlySockDiag(benchmark::State& state) {
    Connections connections(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(PeerLookup::socketOwnerBySockDiag(connections.peer, connections.local));
}

}  // namespace

BENCHMARK(BM_SockDiagWarmCache)->Arg(10)->Arg(1000);
BENCHMARK(BM_SockDiagColdCache)->Arg(10)->Arg(1000);
BENCHMARK(BM_ProcNetWarmCache)->Arg(10)->Arg(1000);
BENCHMARK(BM_OwnerOnlySockDiag)->Arg(10)->Arg(1000);
BENCHMARK_MAIN();
