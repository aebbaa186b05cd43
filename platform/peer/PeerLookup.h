#pragma once

// Who is on the other end of a local TCP connection: the owner uid and socket inode of the
// peer's socket, found by the connection's exact 4-tuple (sock_diag, else /proc/net/tcp{,6}),
// then the process holding that inode (a scan of /proc/PID/fd). Also the address a redirected
// connection was really bound for. No tool is ever started for any of it.
//
// Every call blocks on the kernel or on /proc: run it off the I/O strands (lookupAsync does).

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

// A TCP endpoint, IPv4 or IPv6. IPv4-mapped IPv6 addresses are kept as IPv4, the form the
// kernel files the peer's socket under.
struct TcpEndpoint {
    int family = AF_INET;                 // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> addr{};  // network order; the first 4 bytes for IPv4
    std::uint16_t port = 0;               // host order

    static std::optional<TcpEndpoint> fromSockaddr(const sockaddr* sa, socklen_t len);
    static std::optional<TcpEndpoint> parse(const std::string& address, std::uint16_t port);
    // Socket address for connect/bind; returns its length.
    socklen_t toSockaddr(sockaddr_storage& out) const;
    // "127.0.0.1:80" or "[::1]:80".
    std::string toString() const;
    std::string addressString() const;
    // The IPv4 address as a number whose most significant byte is the first octet; 0 for IPv6.
    std::uint32_t ipv4Number() const;

    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// The socket on the peer's side, as the kernel lists it.
struct SocketOwner {
    uid_t uid = 0;
    std::uint64_t inode = 0;  // 0 for a socket no process holds any more (closing)
};

struct PeerIdentity {
    uid_t uid = 0;
    pid_t pid = -1;           // -1 when no process holds the socket (or it could not be found)
    std::uint64_t inode = 0;  // the peer socket's
};

enum class OriginalDestinationStatus {
    redirected,  // the address the client connected to before NAT
    noNatEntry,  // never redirected: the accepted socket's local address is the destination
    failed,      // not a TCP socket, or the query failed otherwise
};

struct OriginalDestination {
    OriginalDestinationStatus status = OriginalDestinationStatus::failed;
    std::optional<TcpEndpoint> endpoint;  // set only when redirected
};

class PeerLookup {
public:
    // `procRoot`: where the proc file system is mounted (tests may use a folder of the same
    // layout). `useSockDiag` false reads only /proc/net/tcp{,6}.
    explicit PeerLookup(std::string procRoot = "/proc", bool useSockDiag = true);

    // The peer socket whose local end is `peer` and whose remote end is `local` (our side).
    std::optional<SocketOwner> socketOwner(const TcpEndpoint& peer, const TcpEndpoint& local) const;
    // The same through the kernel's diagnostics socket, or the /proc tables only.
    static std::optional<SocketOwner> socketOwnerBySockDiag(const TcpEndpoint& peer, const TcpEndpoint& local);
    std::optional<SocketOwner> socketOwnerByProcNet(const TcpEndpoint& peer, const TcpEndpoint& local) const;

    // The process holding socket `inode`, searched first among `uid`'s processes through an
    // index of their sockets kept fresh incrementally: a known inode is checked with one
    // read of its descriptor; otherwise only the processes whose descriptor count changed (or
    // that held a socket known to have closed) are read again, and of those only descriptor
    // slots not seen before. Slots reused behind an unchanged count are read again only when
    // all that missed; processes of other users are searched last.
    std::optional<pid_t> pidForSocketInode(std::uint64_t inode, uid_t uid);
    // The old way, for comparison: every descriptor of the uid's processes, then everyone's.
    std::optional<pid_t> pidForSocketInodeByScan(std::uint64_t inode, uid_t uid) const;
    // A socket found before has closed: its slot is read again next time.
    void socketClosed(uid_t uid, std::uint64_t inode);

    // How look-ups were answered (for benchmarks and tests).
    struct Stats {
        std::uint64_t indexHits = 0;    // the indexed slot still held the socket
        std::uint64_t incremental = 0;  // found reading changed processes' new slots
        std::uint64_t reread = 0;       // found only by reading known slots again
        std::uint64_t otherUsers = 0;   // found in another user's process
        std::uint64_t notFound = 0;
        std::uint64_t slotsRead = 0;  // descriptor links read in all
    };
    Stats stats() const;

    // Both steps for an accepted socket (its peer and local addresses). None when the kernel
    // does not list the peer's socket (it is not local, or already gone).
    std::optional<PeerIdentity> identify(const TcpEndpoint& peer, const TcpEndpoint& local);
    std::optional<PeerIdentity> identifyAcceptedSocket(int fd);

    // identify() on `worker`, then `completion(result)` on `replyTo`, once. The lookup must
    // outlive the work it posted.
    void lookupAsync(const TcpEndpoint& peer, const TcpEndpoint& local, const ExecutorPtr& worker,
                     const ExecutorPtr& replyTo, std::function<void(std::optional<PeerIdentity>)> completion);

    // The pre-NAT destination of an accepted socket (SO_ORIGINAL_DST / IP6T_SO_ORIGINAL_DST).
    static OriginalDestination originalDestination(int fd);

    void clearCache();

private:
    struct UserIndex;
    bool socketInProcess(pid_t pid, const std::string& target) const;
    std::shared_ptr<UserIndex> userIndex(uid_t uid);
    std::optional<pid_t> searchUser(UserIndex& index, uid_t uid, std::uint64_t inode);
    std::optional<pid_t> searchOthers(std::uint64_t inode, uid_t uid) const;
    void count(std::uint64_t Stats::*field, std::uint64_t n = 1);

    std::string procRoot_;
    bool useSockDiag_;
    mutable Mutex mutex_;
    std::map<uid_t, std::shared_ptr<UserIndex>> users_ GUARDED_BY(mutex_);
    mutable Stats stats_;  // counted and read through std::atomic_ref
};

}  // namespace kavlo
