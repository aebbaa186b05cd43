#include "platform/peer/PeerLookup.h"

#include "platform/peer/PeerParsing.h"

#include "platform/base/AsciiText.h"
#include "platform/file/UniqueFd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// From the netfilter headers, which clash with the C library's.
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif

namespace kavlo {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

using Fd = UniqueFd;

std::size_t addressLength(int family) { return family == AF_INET6 ? 16 : 4; }

using DiagResult = peerparse::DiagAnswer;

// One sock_diag socket per thread, kept for the thread's look-ups (a new one costs the kernel a
// socket and an entry in its netlink table each time); each request has its own sequence
// number, and a reply to another (one that came after its time-out) is passed over.
struct DiagSocket {
    Fd fd;
    std::uint32_t sequence = 0;

    bool open() {
        if (fd.ok()) return true;
        fd = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!fd.ok()) return false;
        // The kernel answers at once; the limit only guards against a kernel that never does.
        timeval tv{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }
};

DiagResult sockDiag(const TcpEndpoint& peer, const TcpEndpoint& local, SocketOwner& out) {
    thread_local DiagSocket sock;
    if (!sock.open()) return DiagResult::unavailable;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: one exact look-up
    message.header.nlmsg_seq = ++sock.sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(peer.port);
    message.request.id.idiag_dport = htons(local.port);
    std::memcpy(message.request.id.idiag_src, peer.addr.data(), addressLength(peer.family));
    std::memcpy(message.request.id.idiag_dst, local.addr.data(), addressLength(local.family));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        sock.fd.reset();
        return DiagResult::unavailable;
    }
    alignas(nlmsghdr) std::uint8_t buffer[8192];
    for (int stale = 0; stale < 8; ++stale) {
        const ssize_t n = ::recv(sock.fd.get(), buffer, sizeof buffer, 0);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) break;
        nlmsghdr first;
        std::memcpy(&first, buffer, sizeof first);
        if (first.nlmsg_seq != message.header.nlmsg_seq) continue;
        return peerparse::parseSockDiagReply(buffer, static_cast<std::size_t>(n), peer.port, local.port, out);
    }
    // No answer to this request: a fresh socket next time, with nothing left over.
    sock.fd.reset();
    return DiagResult::unavailable;
}

}  // namespace

namespace peerparse {

DiagAnswer parseSockDiagReply(const std::uint8_t* bytes, std::size_t size, std::uint16_t peerPort,
                              std::uint16_t localPort, SocketOwner& owner) {
    // NLMSG_OK and NLMSG_NEXT, without their mixed-sign comparisons; copied out, since the
    // bytes need not be aligned.
    std::size_t offset = 0;
    while (offset < size && size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, bytes + offset, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - offset) break;
        const std::uint8_t* payload = bytes + offset + NLMSG_HDRLEN;
        offset += NLMSG_ALIGN(h.nlmsg_len);
        if (h.nlmsg_type == NLMSG_ERROR) {
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::unavailable;
            nlmsgerr err;
            std::memcpy(&err, payload, sizeof err);
            return err.error == -ENOENT ? DiagAnswer::notFound : DiagAnswer::unavailable;
        }
        if (h.nlmsg_type == NLMSG_DONE) return DiagAnswer::notFound;
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return DiagAnswer::unavailable;
        inet_diag_msg reply;
        std::memcpy(&reply, payload, sizeof reply);
        // The kernel matched the exact tuple; check it anyway, ports are cheap to compare.
        if (ntohs(reply.id.idiag_sport) != peerPort || ntohs(reply.id.idiag_dport) != localPort)
            return DiagAnswer::notFound;
        owner.uid = reply.idiag_uid;
        owner.inode = reply.idiag_inode;
        return DiagAnswer::found;
    }
    return DiagAnswer::unavailable;
}

bool parseProcAddress(std::string_view text, int family, TcpEndpoint& out) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view hex = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    std::size_t words = family == AF_INET6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    out.family = family;
    out.addr = {};
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        auto part = hex.substr(i * 8, 8);
        auto r = std::from_chars(part.data(), part.data() + part.size(), word, 16);
        if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return false;
        std::memcpy(out.addr.data() + i * 4, &word, 4);
    }
    unsigned p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p, 16);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) return false;
    out.port = static_cast<std::uint16_t>(p);
    return true;
}

std::optional<SocketOwner> findInProcTable(std::istream& in, int family, const TcpEndpoint& peer,
                                           const TcpEndpoint& local) {
    std::string line;
    std::getline(in, line);  // column header
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty() && fields.size() < 10) {
            auto start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            auto end = rest.find(' ');
            fields.push_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (fields.size() < 10) continue;
        TcpEndpoint a, b;
        if (!parseProcAddress(fields[1], family, a) || !parseProcAddress(fields[2], family, b)) continue;
        if (!(a == peer) || !(b == local)) continue;
        // Whole numbers only: a uid past 32 bits must not wrap round to another user's.
        const auto uid = ascii::parseDecimal<uid_t>(fields[7]);
        const auto inode = ascii::parseDecimal<std::uint64_t>(fields[9]);
        if (!uid || !inode) return std::nullopt;
        return SocketOwner{*uid, *inode};
    }
    return std::nullopt;
}

}  // namespace peerparse

namespace {

std::optional<SocketOwner> searchProcTable(const std::string& path, int family, const TcpEndpoint& peer,
                                           const TcpEndpoint& local) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return peerparse::findInProcTable(in, family, peer, local);
}

TcpEndpoint mapped(const TcpEndpoint& v4) {
    TcpEndpoint out;
    out.family = AF_INET6;
    out.port = v4.port;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.addr.begin());
    std::copy(v4.addr.begin(), v4.addr.begin() + 4, out.addr.begin() + 12);
    return out;
}

std::optional<pid_t> parsePid(const char* name) {
    const auto pid = ascii::parseDecimal<pid_t>(name);
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<TcpEndpoint> TcpEndpoint::fromSockaddr(const sockaddr* sa, socklen_t len) {
    if (!sa) return std::nullopt;
    TcpEndpoint out;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out.family = AF_INET;
        std::memcpy(out.addr.data(), &in->sin_addr, 4);
        out.port = ntohs(in->sin_port);
        return out;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out.port = ntohs(in6->sin6_port);
        if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), in6->sin6_addr.s6_addr)) {
            out.family = AF_INET;
            std::memcpy(out.addr.data(), in6->sin6_addr.s6_addr + 12, 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.addr.data(), in6->sin6_addr.s6_addr, 16);
        }
        return out;
    }
    return std::nullopt;
}

std::optional<TcpEndpoint> TcpEndpoint::parse(const std::string& address, std::uint16_t port) {
    TcpEndpoint out;
    out.port = port;
    if (::inet_pton(AF_INET, address.c_str(), out.addr.data()) == 1) {
        out.family = AF_INET;
        return out;
    }
    if (::inet_pton(AF_INET6, address.c_str(), out.addr.data()) == 1) {
        out.family = AF_INET6;
        if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), out.addr.begin())) {
            out.family = AF_INET;
            std::copy(out.addr.begin() + 12, out.addr.end(), out.addr.begin());
            std::fill(out.addr.begin() + 4, out.addr.end(), 0);
        }
        return out;
    }
    return std::nullopt;
}

socklen_t TcpEndpoint::toSockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(in6->sin6_addr.s6_addr, addr.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, addr.data(), 4);
    return sizeof(sockaddr_in);
}

std::string TcpEndpoint::addressString() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, addr.data(), text, sizeof text);
    return text;
}

std::string TcpEndpoint::toString() const {
    std::string a = addressString();
    if (family == AF_INET6) a = "[" + a + "]";
    return a + ":" + std::to_string(port);
}

std::uint32_t TcpEndpoint::ipv4Number() const {
    if (family != AF_INET) return 0;
    return (std::uint32_t(addr[0]) << 24) | (std::uint32_t(addr[1]) << 16) | (std::uint32_t(addr[2]) << 8) |
           std::uint32_t(addr[3]);
}

PeerLookup::PeerLookup(std::string procRoot, bool useSockDiag)
    : procRoot_(std::move(procRoot)), useSockDiag_(useSockDiag) {}

std::optional<SocketOwner> PeerLookup::socketOwnerBySockDiag(const TcpEndpoint& peer, const TcpEndpoint& local) {
    SocketOwner owner;
    if (peer.family != local.family) return std::nullopt;
    if (sockDiag(peer, local, owner) == DiagResult::found) return owner;
    return std::nullopt;
}

std::optional<SocketOwner> PeerLookup::socketOwnerByProcNet(const TcpEndpoint& peer, const TcpEndpoint& local) const {
    if (peer.family != local.family) return std::nullopt;
    if (peer.family == AF_INET6) return searchProcTable(procRoot_ + "/net/tcp6", AF_INET6, peer, local);
    if (auto owner = searchProcTable(procRoot_ + "/net/tcp", AF_INET, peer, local)) return owner;
    // An IPv6 socket talking to an IPv4-mapped address is listed in the IPv6 table.
    return searchProcTable(procRoot_ + "/net/tcp6", AF_INET6, mapped(peer), mapped(local));
}

std::optional<SocketOwner> PeerLookup::socketOwner(const TcpEndpoint& peer, const TcpEndpoint& local) const {
    if (peer.family != local.family) return std::nullopt;
    if (useSockDiag_) {
        SocketOwner owner;
        switch (sockDiag(peer, local, owner)) {
            case DiagResult::found: return owner;
            case DiagResult::notFound: return std::nullopt;
            case DiagResult::unavailable: break;
        }
    }
    return socketOwnerByProcNet(peer, local);
}

// The per-user index: which socket inode sits in which descriptor slot of which process, and
// each process's descriptor count when its slots were last read.
struct PeerLookup::UserIndex {
    struct Process {
        off_t count = -1;                              // st_size of /proc/PID/fd when last read; -1: read it again
        std::unordered_map<int, std::uint64_t> slots;  // fd -> socket inode (0: not a socket)
        int highest = -1;                              // the highest slot seen
        std::set<int> gaps;                            // slots below it not known: where a new descriptor may be

        void forget(int fd) {
            slots.erase(fd);
            if (fd < highest) gaps.insert(fd);
        }
    };
    struct Place {
        pid_t pid;
        int fd;
    };
    // Two locks, so that a socket the index knows is confirmed while another look-up of the user
    // lists tables: `search` is held by the one search of the user's processes at a time and
    // guards `processes`; `mutex` is held briefly and guards `recent` and `closed`. `inodes` is
    // changed under both and read under either. (The look-up's helpers are lambdas, which the
    // thread-safety analysis cannot follow.)
    Mutex search;
    Mutex mutex;
    std::unordered_map<pid_t, Process> processes;
    std::unordered_map<std::uint64_t, Place> inodes;
    // The processes that owned the user's latest sockets, latest first: a browser opens many
    // connections in a row, and it is looked at before the user's other processes.
    std::deque<pid_t> recent;
    static constexpr std::size_t kRecent = 4;
    // Sockets that ended while a search held `search`: the next search forgets them first.
    std::vector<std::uint64_t> closed;

    void owned(pid_t pid) {
        auto it = std::find(recent.begin(), recent.end(), pid);
        if (it != recent.end()) recent.erase(it);
        recent.push_front(pid);
        if (recent.size() > kRecent) recent.pop_back();
    }

    // Under `search`: the socket's slot will be reused by a later socket, maybe behind an
    // unchanged count.
    void forgetClosed(std::uint64_t inode) {
        auto it = inodes.find(inode);
        if (it == inodes.end()) return;
        if (auto p = processes.find(it->second.pid); p != processes.end()) {
            p->second.forget(it->second.fd);
            p->second.count = -1;
        }
        MutexLock lock(mutex);
        inodes.erase(it);
    }
    // Under `search`.
    void forgetPendingCloses() {
        std::vector<std::uint64_t> pending;
        {
            MutexLock lock(mutex);
            pending.swap(closed);
        }
        for (std::uint64_t inode : pending) forgetClosed(inode);
    }
};

namespace {

// The socket inode a descriptor link names; 0 for anything else, none when it is gone.
std::optional<std::uint64_t> slotInode(int dirFd, const char* name) {
    char link[64];
    const ssize_t n = ::readlinkat(dirFd, name, link, sizeof link - 1);
    if (n <= 0) return std::nullopt;
    std::string_view text(link, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!text.starts_with(kPrefix) || text.back() != ']') return 0;
    text.remove_prefix(kPrefix.size());
    text.remove_suffix(1);
    std::uint64_t inode = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
    return inode;
}

std::optional<int> parseFd(const char* name) {
    const auto fd = ascii::parseDecimal<int>(name);
    if (!fd || *fd < 0) return std::nullopt;
    return fd;
}

}  // namespace

bool PeerLookup::socketInProcess(pid_t pid, const std::string& target) const {
    std::string dir = procRoot_ + "/" + std::to_string(pid) + "/fd";
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.ok()) return false;
    DIR* d = ::fdopendir(::dup(dirFd.get()));
    if (!d) return false;
    bool found = false;
    char link[64];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dirFd.get(), e->d_name, link, sizeof link);
        if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), n) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Counted without a lock shared by every look-up.
void PeerLookup::count(std::uint64_t Stats::*field, std::uint64_t n) {
    std::atomic_ref<std::uint64_t>(stats_.*field).fetch_add(n, std::memory_order_relaxed);
}

PeerLookup::Stats PeerLookup::stats() const {
    Stats out;
    for (std::uint64_t Stats::*field : {&Stats::indexHits, &Stats::incremental, &Stats::reread, &Stats::otherUsers,
                                        &Stats::notFound, &Stats::slotsRead}) {
        out.*field = std::atomic_ref<std::uint64_t>(stats_.*field).load(std::memory_order_relaxed);
    }
    return out;
}

std::shared_ptr<PeerLookup::UserIndex> PeerLookup::userIndex(uid_t uid) {
    MutexLock lock(mutex_);
    auto& index = users_[uid];
    if (!index) index = std::make_shared<UserIndex>();
    return index;
}

std::optional<pid_t> PeerLookup::searchUser(UserIndex& index, uid_t uid, std::uint64_t inode) {
    std::uint64_t slotsRead = 0;
    auto fdTable = [&](pid_t pid) { return procRoot_ + "/" + std::to_string(pid) + "/fd"; };
    auto openFds = [&](pid_t pid) { return Fd(::open(fdTable(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
    // One link read by its whole path (no open and close of the table for a single slot).
    auto holds = [&](UserIndex::Place place) {
        ++slotsRead;
        const std::string link = fdTable(place.pid) + "/" + std::to_string(place.fd);
        const auto slot = slotInode(AT_FDCWD, link.c_str());
        return slot && *slot == inode;
    };
    auto done = [&](std::uint64_t Stats::*field, pid_t pid) -> std::optional<pid_t> {
        count(field);
        count(&Stats::slotsRead, slotsRead);
        MutexLock lock(index.mutex);
        index.owned(pid);
        return pid;
    };

    // 1. Where the index says it is, checked with one link read, without waiting for another
    // look-up's search.
    std::optional<UserIndex::Place> indexed;
    {
        MutexLock lock(index.mutex);
        if (auto it = index.inodes.find(inode); it != index.inodes.end()) indexed = it->second;
    }
    if (indexed && holds(*indexed)) return done(&Stats::indexHits, indexed->pid);

    MutexLock searching(index.search);
    index.forgetPendingCloses();
    // A search that ran meanwhile may have found it; a place that no longer holds it is forgotten.
    if (auto it = index.inodes.find(inode); it != index.inodes.end()) {
        const UserIndex::Place place = it->second;
        const bool readAlready = indexed && indexed->pid == place.pid && indexed->fd == place.fd;
        if (!readAlready && holds(place)) return done(&Stats::indexHits, place.pid);
        index.forgetClosed(inode);
    }

    auto forgetSlot = [&](UserIndex::Process& process, int fd) {
        auto it = process.slots.find(fd);
        if (it == process.slots.end()) return;
        if (it->second != 0) {
            MutexLock lock(index.mutex);
            index.inodes.erase(it->second);
        }
        process.forget(fd);
    };
    auto record = [&](pid_t pid, UserIndex::Process& process, int fd, std::uint64_t slot) {
        forgetSlot(process, fd);
        process.slots[fd] = slot;
        process.gaps.erase(fd);
        for (int g = process.highest + 1; g < fd; ++g) process.gaps.insert(g);
        process.highest = std::max(process.highest, fd);
        if (slot != 0) {
            MutexLock lock(index.mutex);
            index.inodes[slot] = {pid, fd};
        }
    };

    // Reads one process's table again: every listed slot not known yet is read, slots no longer
    // listed are forgotten. Sets `found` when the target is among the new ones.
    std::optional<pid_t> found;
    auto readTable = [&](pid_t pid, UserIndex::Process& process, int dirFd, off_t count) {
        DIR* d = ::fdopendir(::dup(dirFd));
        if (!d) return;
        std::vector<int> present;
        const bool self = pid == ::getpid();
        while (dirent* e = ::readdir(d)) {
            auto fd = parseFd(e->d_name);
            if (!fd) continue;
            // Our own reading descriptors are no slots of ours to remember.
            if (self && (*fd == dirFd || *fd == ::dirfd(d))) continue;
            present.push_back(*fd);
            if (process.slots.count(*fd)) continue;
            ++slotsRead;
            if (auto slot = slotInode(dirFd, e->d_name)) {
                record(pid, process, *fd, *slot);
                if (*slot == inode && !found) found = pid;
            }
        }
        ::closedir(d);
        std::sort(present.begin(), present.end());
        for (auto s = process.slots.begin(); s != process.slots.end();) {
            if (!std::binary_search(present.begin(), present.end(), s->first)) {
                if (s->second != 0) {
                    MutexLock lock(index.mutex);
                    index.inodes.erase(s->second);
                }
                s = process.slots.erase(s);
            } else {
                ++s;
            }
        }
        process.highest = present.empty() ? -1 : present.back();
        process.gaps.clear();
        for (int fd = 0, k = 0; fd < process.highest; ++fd) {
            while (k < static_cast<int>(present.size()) && present[static_cast<std::size_t>(k)] < fd) ++k;
            if (k >= static_cast<int>(present.size()) || present[static_cast<std::size_t>(k)] != fd) {
                process.gaps.insert(fd);
            }
        }
        process.count = count;
    };
    // Where a new descriptor of a known process can be, without listing its table (which costs
    // as much as the table is long): descriptors are handed out lowest first, so in a gap
    // between the known slots or just above them.
    auto probe = [&](pid_t pid, UserIndex::Process& process, int dirFd) {
        constexpr int kAbove = 32;
        std::vector<int> candidates(process.gaps.begin(), process.gaps.end());
        for (int fd = process.highest + 1; fd <= process.highest + kAbove; ++fd) candidates.push_back(fd);
        for (int fd : candidates) {
            if (pid == ::getpid() && fd == dirFd) continue;
            ++slotsRead;
            const auto slot = slotInode(dirFd, std::to_string(fd).c_str());
            if (!slot) continue;
            record(pid, process, fd, *slot);
            if (*slot == inode) return true;
        }
        return false;
    };

    // 2. The user's known processes whose count changed (or that held a socket since closed):
    // their new slots only, the latest owners first.
    struct Changed {
        pid_t pid;
        off_t count;
    };
    std::vector<Changed> changed;
    std::deque<pid_t> recent;
    {
        MutexLock lock(index.mutex);
        recent = index.recent;
    }
    for (pid_t pid : recent) {
        auto it = index.processes.find(pid);
        if (it == index.processes.end()) continue;
        Fd dirFd = openFds(pid);
        struct stat st {};
        // Gone: the loop below forgets it.
        if (!dirFd.ok() || ::fstat(dirFd.get(), &st) != 0) continue;
        auto& process = it->second;
        if (process.count == st.st_size && st.st_size > 0) continue;
        if (probe(pid, process, dirFd.get())) {
            process.count = -1;  // other new slots may be left: read it again next time
            return done(&Stats::incremental, pid);
        }
    }
    // Reads the known slots of one process again, recording those that hold another socket now;
    // true when one holds the target. `quick`: its socket slots only, up to the target.
    auto rereadKnown = [&](pid_t pid, UserIndex::Process& process, bool quick) {
        Fd dirFd = openFds(pid);
        if (!dirFd.ok()) return false;
        std::vector<std::pair<int, std::uint64_t>> moved;
        bool hit = false;
        for (const auto& [fd, known] : process.slots) {
            if (quick && known == 0) continue;
            ++slotsRead;
            const auto slot = slotInode(dirFd.get(), std::to_string(fd).c_str());
            if (slot && *slot != known) moved.emplace_back(fd, *slot);
            if (slot && *slot == inode) {
                hit = true;
                if (quick) break;
            }
        }
        for (const auto& [fd, slot] : moved) record(pid, process, fd, slot);
        return hit;
    };
    // A latest owner that closed a socket and opened the next one in its slot (a browser or a
    // client making one connection after another) may show an unchanged count: its known socket
    // slots are read again before every process of the user is looked at.
    for (pid_t pid : recent) {
        auto it = index.processes.find(pid);
        if (it != index.processes.end() && rereadKnown(pid, it->second, true)) return done(&Stats::reread, pid);
    }
    for (auto it = index.processes.begin(); it != index.processes.end();) {
        const pid_t pid = it->first;
        Fd dirFd = openFds(pid);
        struct stat st {};
        if (!dirFd.ok() || ::fstat(dirFd.get(), &st) != 0) {
            MutexLock lock(index.mutex);
            for (const auto& [fd, slot] : it->second.slots) {
                if (slot != 0) index.inodes.erase(slot);
            }
            it = index.processes.erase(it);
            continue;
        }
        auto& process = it->second;
        ++it;
        // A count of 0 is a kernel that does not count (or a copy of /proc): always read.
        if (process.count == st.st_size && st.st_size > 0) continue;
        changed.push_back({pid, st.st_size});
        // A latest owner's new slots were probed above.
        if (std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;
        if (probe(pid, process, dirFd.get())) {
            process.count = -1;  // other new slots may be left: read it again next time
            return done(&Stats::incremental, pid);
        }
    }

    // 3. Processes of the user not known yet (the owner of /proc/PID is the effective user, the
    // one the socket was made by), read whole once; then the changed ones whole.
    {
        DIR* d = ::opendir(procRoot_.c_str());
        if (!d) return std::nullopt;
        const int dfd = ::dirfd(d);
        std::vector<pid_t> fresh;
        while (dirent* e = ::readdir(d)) {
            auto pid = parsePid(e->d_name);
            if (!pid || index.processes.count(*pid)) continue;
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
            fresh.push_back(*pid);
        }
        ::closedir(d);
        for (pid_t pid : fresh) {
            Fd dirFd = openFds(pid);
            struct stat st {};
            if (!dirFd.ok() || ::fstat(dirFd.get(), &st) != 0) continue;
            readTable(pid, index.processes[pid], dirFd.get(), st.st_size);
            if (found) return done(&Stats::incremental, *found);
        }
    }
    for (const auto& c : changed) {
        auto it = index.processes.find(c.pid);
        if (it == index.processes.end()) continue;
        Fd dirFd = openFds(c.pid);
        if (!dirFd.ok()) continue;
        readTable(c.pid, it->second, dirFd.get(), c.count);
        if (found) return done(&Stats::incremental, *found);
    }

    // 4. A slot reused behind an unchanged count: read the known slots again.
    for (auto& [pid, process] : index.processes) {
        if (rereadKnown(pid, process, false)) return done(&Stats::reread, pid);
    }

    // 5. A table that changed while it was listed may show the count it was read at with other
    // slots (one closed, another opened): list every table again before giving up. Only a
    // socket already gone (or held by another user) costs this.
    for (auto& [pid, process] : index.processes) {
        Fd dirFd = openFds(pid);
        struct stat st {};
        if (!dirFd.ok() || ::fstat(dirFd.get(), &st) != 0) continue;
        readTable(pid, process, dirFd.get(), st.st_size);
        if (found) return done(&Stats::reread, *found);
    }
    count(&Stats::slotsRead, slotsRead);
    return std::nullopt;
}

std::optional<pid_t> PeerLookup::searchOthers(std::uint64_t inode, uid_t uid) const {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* d = ::opendir(procRoot_.c_str());
    if (!d) return std::nullopt;
    const int dfd = ::dirfd(d);
    std::vector<pid_t> others;
    while (dirent* e = ::readdir(d)) {
        auto pid = parsePid(e->d_name);
        if (!pid) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, 0) != 0 || st.st_uid == uid) continue;
        others.push_back(*pid);
    }
    ::closedir(d);
    for (pid_t pid : others) {
        if (socketInProcess(pid, target)) return pid;
    }
    return std::nullopt;
}

std::optional<pid_t> PeerLookup::pidForSocketInode(std::uint64_t inode, uid_t uid) {
    if (inode == 0) return std::nullopt;
    if (auto pid = searchUser(*userIndex(uid), uid, inode)) return pid;
    // Held by another user's process (passed on, or a set-uid program): rare, and searched the
    // slow way.
    if (auto pid = searchOthers(inode, uid)) {
        count(&Stats::otherUsers);
        return pid;
    }
    count(&Stats::notFound);
    return std::nullopt;
}

std::optional<pid_t> PeerLookup::pidForSocketInodeByScan(std::uint64_t inode, uid_t uid) const {
    if (inode == 0) return std::nullopt;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* d = ::opendir(procRoot_.c_str());
    if (!d) return std::nullopt;
    const int dfd = ::dirfd(d);
    std::vector<pid_t> ofUser;
    while (dirent* e = ::readdir(d)) {
        auto pid = parsePid(e->d_name);
        if (!pid) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
        ofUser.push_back(*pid);
    }
    ::closedir(d);
    for (pid_t pid : ofUser) {
        if (socketInProcess(pid, target)) return pid;
    }
    return searchOthers(inode, uid);
}

void PeerLookup::socketClosed(uid_t uid, std::uint64_t inode) {
    std::shared_ptr<UserIndex> index;
    {
        MutexLock lock(mutex_);
        auto it = users_.find(uid);
        if (it == users_.end()) return;
        index = it->second;
    }
    // Called on a connection's strand: it never waits for a search, which lists tables.
    if (index->search.try_lock()) {
        index->forgetPendingCloses();
        index->forgetClosed(inode);
        index->search.unlock();
        return;
    }
    MutexLock lock(index->mutex);
    index->closed.push_back(inode);
}

std::optional<PeerIdentity> PeerLookup::identify(const TcpEndpoint& peer, const TcpEndpoint& local) {
    auto owner = socketOwner(peer, local);
    if (!owner) return std::nullopt;
    PeerIdentity identity;
    identity.uid = owner->uid;
    identity.inode = owner->inode;
    if (auto pid = pidForSocketInode(owner->inode, owner->uid)) identity.pid = *pid;
    return identity;
}

std::optional<PeerIdentity> PeerLookup::identifyAcceptedSocket(int fd) {
    sockaddr_storage peerAddr{}, localAddr{};
    socklen_t peerLen = sizeof peerAddr, localLen = sizeof localAddr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen) != 0) return std::nullopt;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&localAddr), &localLen) != 0) return std::nullopt;
    auto peer = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&peerAddr), peerLen);
    auto local = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&localAddr), localLen);
    if (!peer || !local) return std::nullopt;
    return identify(*peer, *local);
}

void PeerLookup::lookupAsync(const TcpEndpoint& peer, const TcpEndpoint& local, const ExecutorPtr& worker,
                             const ExecutorPtr& replyTo, std::function<void(std::optional<PeerIdentity>)> completion) {
    worker->post([this, peer, local, replyTo, completion = std::move(completion)]() mutable {
        auto result = identify(peer, local);
        replyTo->post([result, completion = std::move(completion)] { completion(result); });
    });
}

OriginalDestination PeerLookup::originalDestination(int fd) {
    OriginalDestination out;
    sockaddr_storage localAddr{};
    socklen_t localLen = sizeof localAddr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&localAddr), &localLen) != 0) return out;
    auto local = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&localAddr), localLen);
    if (!local) return out;

    sockaddr_storage dst{};
    socklen_t len = 0;
    int rc;
    if (localAddr.ss_family == AF_INET6 && local->family == AF_INET6) {
        len = sizeof(sockaddr_in6);
        rc = ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &dst, &len);
    } else {
        len = sizeof(sockaddr_in);
        rc = ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &dst, &len);
    }
    if (rc != 0) {
        // ENOENT: conntrack has no entry; ENOPROTOOPT: conntrack is not loaded, so nothing
        // was redirected either.
        if (errno == ENOENT || errno == ENOPROTOOPT) out.status = OriginalDestinationStatus::noNatEntry;
        return out;
    }
    auto endpoint = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&dst), len);
    if (!endpoint) return out;
    // Conntrack also answers for connections it saw but never rewrote.
    if (*endpoint == *local) {
        out.status = OriginalDestinationStatus::noNatEntry;
        return out;
    }
    out.status = OriginalDestinationStatus::redirected;
    out.endpoint = endpoint;
    return out;
}

void PeerLookup::clearCache() {
    MutexLock lock(mutex_);
    users_.clear();
}

}  // namespace kavlo
