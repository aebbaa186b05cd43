#include "platform/peer/ConnectionCloser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace kavlo {

namespace {

constexpr const char* kDomain = "KavloConnectionCloserErrorDomain";

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A netlink socket belongs to the namespace it was made in, whatever thread uses it later.
int openDiagSocket(int netnsFd, int& error) {
    auto open = [&error]() {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) error = errno;
        return fd;
    };
    if (netnsFd < 0) return open();
    int fd = -1;
    std::thread inside([&] {
        if (::setns(netnsFd, CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        fd = open();
    });
    inside.join();
    return fd;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

bool sendRequest(int fd, const Request& request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof request);
}

TcpEndpoint endpoint(int family, const __be32* address, __be16 port) {
    TcpEndpoint e;
    e.family = family;
    std::memcpy(e.addr.data(), address, family == AF_INET ? 4 : 16);
    e.port = ntohs(port);
    // Mapped IPv4 on an IPv6 socket is filed as IPv4, as the peer look-up does.
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET6 && std::memcmp(e.addr.data(), kMapped, 12) == 0) {
        e.family = AF_INET;
        std::memmove(e.addr.data(), e.addr.data() + 12, 4);
        std::memset(e.addr.data() + 4, 0, 12);
    }
    return e;
}

// One family's established connections that `pick` selects; false when the dump failed.
bool listPicked(int fd, int family, const TcpConnectionFilter& pick, std::vector<inet_diag_sockid>& picked,
                int& error) {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = static_cast<__u32>(family);
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << TCP_ESTABLISHED;
    if (!sendRequest(fd, request)) {
        error = errno;
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (got == 0) return true;
        const auto total = static_cast<std::size_t>(got);
        for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
            auto* h = reinterpret_cast<nlmsghdr*>(buffer + offset);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - offset) return true;
            offset += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                error = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -e->error : EPROTO;
                return false;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_family != family) continue;
            TcpConnection c;
            c.uid = m->idiag_uid;
            c.local = endpoint(family, m->id.idiag_src, m->id.idiag_sport);
            c.remote = endpoint(family, m->id.idiag_dst, m->id.idiag_dport);
            if (pick(c)) picked.push_back(m->id);
        }
    }
}

// 0 when the kernel closed it; else its errno (ENOENT: gone already).
int destroy(int fd, int family, const inet_diag_sockid& id, __u32 seq) {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DESTROY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id = id;
    if (!sendRequest(fd, request)) return errno;
    alignas(nlmsghdr) char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return got < 0 ? errno : EPROTO;
        auto* h = reinterpret_cast<nlmsghdr*>(buffer);
        if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
        if (h->nlmsg_type != NLMSG_ERROR) return EPROTO;
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    }
}

}  // namespace

ConnectionCloseResult closeTcpConnections(const TcpConnectionFilter& pick, int netnsFd) {
    ConnectionCloseResult result;
    int error = 0;
    Socket sock(openDiagSocket(netnsFd, error));
    if (sock.get() < 0) {
        result.error = Error::make(kDomain, error, std::string("no sock_diag socket: ") + std::strerror(error));
        return result;
    }
    timeval limit{5, 0};  // a kernel that never answers must not hold the caller
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    __u32 seq = 100;
    for (int family : {AF_INET, AF_INET6}) {
        std::vector<inet_diag_sockid> picked;
        if (!listPicked(sock.get(), family, pick, picked, error)) {
            result.error =
                Error::make(kDomain, error, std::string("cannot list TCP connections: ") + std::strerror(error));
            return result;
        }
        for (const inet_diag_sockid& id : picked) {
            const int e = destroy(sock.get(), family, id, ++seq);
            if (e == 0) {
                ++result.closed;
            } else {
                ++result.failed;
                if (e == EOPNOTSUPP && !result.error) {
                    result.error = Error::make(kDomain, e, "the kernel cannot close sockets (no INET_DIAG_DESTROY)");
                }
            }
        }
    }
    return result;
}

}  // namespace kavlo
