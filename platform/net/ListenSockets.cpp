#include "platform/net/ListenSockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"

namespace kavlo {
namespace {

struct Adopted {
    int fd;
    std::uint16_t port;
};

Mutex gMutex;
bool gAdopted GUARDED_BY(gMutex) = false;
std::vector<Adopted> gSockets GUARDED_BY(gMutex);

// The bound port of a listening TCP socket; none for anything else.
std::optional<std::uint16_t> listeningPort(int fd) {
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) return std::nullopt;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return std::nullopt;
}

}  // namespace

std::size_t ListenSockets::adoptFromEnvironment() {
    MutexLock lock(gMutex);
    if (gAdopted) return 0;
    gAdopted = true;
    // Checks LISTEN_PID against our pid, marks the descriptors close-on-exec and clears the
    // variables.
    const int count = sd_listen_fds(1);
    if (count < 0) {
        log::warn("ListenSockets: passed sockets unusable: ", std::strerror(-count));
        return 0;
    }
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (auto port = listeningPort(fd)) {
            gSockets.push_back({fd, *port});
        } else {
            log::warn("ListenSockets: passed descriptor ", fd, " is not a listening TCP socket; closed");
            ::close(fd);
        }
    }
    return gSockets.size();
}

std::vector<int> ListenSockets::take(std::uint16_t port) {
    MutexLock lock(gMutex);
    std::vector<int> fds;
    for (auto it = gSockets.begin(); it != gSockets.end();) {
        if (it->port == port) {
            fds.push_back(it->fd);
            it = gSockets.erase(it);
        } else {
            ++it;
        }
    }
    return fds;
}

std::size_t ListenSockets::remaining() {
    MutexLock lock(gMutex);
    return gSockets.size();
}

rlim_t ListenSockets::raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
        log::warn("ListenSockets: cannot raise the descriptor limit: ", std::strerror(errno));
    }
    return limit.rlim_cur;
}

rlim_t ListenSockets::descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur;
}

}  // namespace kavlo
