// Peer identification while a client process holds many sockets: the per-user socket index
// (PeerLookup::identify) against the same work done directly, a full read of the user's
// descriptor tables for each connection (pidForSocketInodeByScan), measured on the same
// connections in the same run. The client is a forked process (of uid 65534 when run as root)
// holding 1,000 or 10,000 loopback connections and opening one more for each sample; both
// look-ups run on each new connection, in alternating order. Prints p50 and p99 of each and
// their ratios (index / direct).
//
//   build/release/bench/peer_index_bench [samples]

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/peer/PeerLookup.h"

namespace {

using kavlo::PeerLookup;
using kavlo::TcpEndpoint;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// The client: holds `count` connections, then opens one more per byte read from `commands`,
// answering each with a byte on `acks`.
[[noreturn]] void client(const sockaddr_storage& to, socklen_t length, int count, int commands, int acks) {
    if (::geteuid() == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    }
    std::vector<int> held;
    auto connectOne = [&] {
        const int c = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0 || ::connect(c, reinterpret_cast<const sockaddr*>(&to), length) != 0) _exit(4);
        held.push_back(c);
    };
    for (int i = 0; i < count; ++i) connectOne();
    char byte = 'r';
    if (::write(acks, &byte, 1) != 1) _exit(5);
    while (::read(commands, &byte, 1) == 1) {
        connectOne();
        if (::write(acks, &byte, 1) != 1) _exit(5);
    }
    _exit(0);
}

struct Endpoints {
    TcpEndpoint peer, local;
};

Endpoints endpointsOf(int fd) {
    sockaddr_storage p{}, l{};
    socklen_t pl = sizeof p, ll = sizeof l;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll);
    return {*TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&p), pl),
            *TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&l), ll)};
}

bool runWith(int count, int samples) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = TcpEndpoint::parse("127.0.0.1", 0)->toSockaddr(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 4096);
    length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    int commands[2], acks[2];
    if (::pipe(commands) != 0 || ::pipe(acks) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(commands[1]);
        ::close(acks[0]);
        client(address, length, count, commands[0], acks[1]);
    }
    ::close(commands[0]);
    ::close(acks[1]);

    // Take the held connections while the client makes them.
    std::vector<int> accepted;
    char byte;
    while (static_cast<int>(accepted.size()) < count) {
        const int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0) break;
        accepted.push_back(a);
    }
    if (::read(acks[0], &byte, 1) != 1) return false;

    PeerLookup indexed;
    PeerLookup direct;
    std::vector<double> indexTimes, directTimes;
    bool ok = true;
    for (int i = 0; i < samples + 1 && ok; ++i) {
        if (::write(commands[1], "c", 1) != 1 || ::read(acks[0], &byte, 1) != 1) return false;
        const int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        accepted.push_back(a);
        const Endpoints e = endpointsOf(a);
        auto timeIndexed = [&] {
            const auto start = Clock::now();
            auto id = indexed.identify(e.peer, e.local);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (!id || id->pid != pid) ok = false;
            return us;
        };
        auto timeDirect = [&] {
            const auto start = Clock::now();
            auto owner = PeerLookup::socketOwnerBySockDiag(e.peer, e.local);
            auto found = owner ? direct.pidForSocketInodeByScan(owner->inode, owner->uid) : std::nullopt;
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (!found || *found != pid) ok = false;
            return us;
        };
        double x, y;
        if (i % 2 == 0) {
            x = timeIndexed();
            y = timeDirect();
        } else {
            y = timeDirect();
            x = timeIndexed();
        }
        // The first builds the index: the warm-up, not a sample.
        if (i == 0) continue;
        indexTimes.push_back(x);
        directTimes.push_back(y);
    }
    ::close(commands[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(acks[0]);
    for (int fd : accepted) ::close(fd);
    ::close(listener);
    if (!ok) {
        std::printf("%6d sockets: a look-up failed\n", count);
        return false;
    }
    const auto stats = indexed.stats();
    const double i50 = percentile(indexTimes, 0.5), i99 = percentile(indexTimes, 0.99);
    const double d50 = percentile(directTimes, 0.5), d99 = percentile(directTimes, 0.99);
    std::printf(
        "%6d sockets | index p50 %8.1f us p99 %8.1f us | direct p50 %9.1f us p99 %9.1f us | "
        "ratio p50 %.4f p99 %.4f | hits %llu incremental %llu reread %llu links read %llu\n",
        count, i50, i99, d50, d99, i50 / d50, i99 / d99, static_cast<unsigned long long>(stats.indexHits),
        static_cast<unsigned long long>(stats.incremental), static_cast<unsigned long long>(stats.reread),
        static_cast<unsigned long long>(stats.slotsRead));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 10000 + static_cast<rlim_t>(samples) + 64) {
        std::printf("descriptor limit %llu is too low for 10,000 sockets\n",
                    static_cast<unsigned long long>(limit.rlim_cur));
    }
    std::printf("peer identification, %d samples each, new connection of a client holding N sockets\n", samples);
    bool ok = true;
    for (int count : {1000, 10000}) ok = runWith(count, samples) && ok;
    return ok ? 0 : 1;
}
