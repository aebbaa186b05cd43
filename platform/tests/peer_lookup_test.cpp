#include "platform/peer/PeerLookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeProcFds.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Connects `count` times to host:port, says "ready", then waits to be killed.
const char* kClientScript = R"(
import socket, sys, time
family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
socks = []
for _ in range(int(sys.argv[3])):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.connect((sys.argv[1], int(sys.argv[2])))
    socks.append(s)
print('ready', flush=True)
time.sleep(60)
)";

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listener(int family) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto loopback = TcpEndpoint::parse(family == AF_INET6 ? "::1" : "127.0.0.1", 0);
        sockaddr_storage sa{};
        socklen_t len = loopback->toSockaddr(sa);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), len)->port;
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

struct Accepted {
    int fd = -1;
    TcpEndpoint peer, local;
    ~Accepted() {
        if (fd >= 0) ::close(fd);
    }
};

bool accept(int listenFd, Accepted& out) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    out.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (out.fd < 0) return false;
    out.peer = *TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
    len = sizeof sa;
    ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    out.local = *TcpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
    return true;
}

bool startClient(test::ChildProcess& child, const std::string& host, std::uint16_t port, int count,
                 std::optional<uid_t> uid) {
    test::ChildOptions options;
    options.uid = uid;
    options.gid = uid;
    options.workingDirectory = "/";
    if (!child.start({"/usr/bin/python3", "-c", kClientScript, host, std::to_string(port), std::to_string(count)},
                     options))
        return false;
    return child.waitForOutput("ready");
}

struct LiveCase {
    const char* name;
    int family;
    bool sockDiag;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class PeerLookupLive : public ::testing::TestWithParam<LiveCase> {};

// A client of another user is found with its uid and pid, over each table and address family;
// its two connections are told apart by their exact tuples, and a second client of the same
// user is not mistaken for the first one the cache remembers.
TEST_P(PeerLookupLive, FindsOtherUsersClientByExactTuple) {
    const auto& c = GetParam();
    Listener listener(c.family);
    if (listener.fd < 0) GTEST_SKIP() << "no loopback for this family";
    const std::string host = c.family == AF_INET6 ? "::1" : "127.0.0.1";

    test::ChildProcess first, second;
    ASSERT_TRUE(startClient(first, host, listener.port, 2, kNobody)) << first.error();
    Accepted a1, a2;
    ASSERT_TRUE(accept(listener.fd, a1));
    ASSERT_TRUE(accept(listener.fd, a2));

    PeerLookup lookup("/proc", c.sockDiag);
    auto o1 = lookup.socketOwner(a1.peer, a1.local);
    auto o2 = lookup.socketOwner(a2.peer, a2.local);
    ASSERT_TRUE(o1 && o2);
    EXPECT_EQ(o1->uid, kNobody);
    EXPECT_NE(o1->inode, o2->inode);
    EXPECT_NE(o1->inode, 0u);

    auto id = lookup.identifyAcceptedSocket(a1.fd);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uid, kNobody);
    EXPECT_EQ(id->pid, first.pid());

    // Our own end of the connection is a different socket, owned by us.
    auto ours = lookup.socketOwner(a1.local, a1.peer);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->uid, ::geteuid());
    EXPECT_NE(ours->inode, o1->inode);

    ASSERT_TRUE(startClient(second, host, listener.port, 1, kNobody)) << second.error();
    Accepted b;
    ASSERT_TRUE(accept(listener.fd, b));
    auto id2 = lookup.identify(b.peer, b.local);
    ASSERT_TRUE(id2);
    EXPECT_EQ(id2->pid, second.pid());
    EXPECT_EQ(lookup.identify(a2.peer, a2.local)->pid, first.pid());

    // A tuple that differs in one port is no connection at all.
    TcpEndpoint wrong = a1.peer;
    wrong.port = static_cast<std::uint16_t>(wrong.port == 65535 ? 1 : wrong.port + 1);
    if (!(wrong == a2.peer) && !(wrong == b.peer)) {
        EXPECT_FALSE(lookup.socketOwner(wrong, a1.local));
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, PeerLookupLive,
                         ::testing::Values(LiveCase{"SockDiagV4", AF_INET, true},
                                           LiveCase{"SockDiagV6", AF_INET6, true},
                                           LiveCase{"ProcNetV4", AF_INET, false},
                                           LiveCase{"ProcNetV6", AF_INET6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The blocking search runs on the worker and answers on the caller's queue.
TEST(PeerLookupAsync, AnswersOnReplyQueue) {
    Listener listener(AF_INET);
    ASSERT_GE(listener.fd, 0);
    test::ChildProcess client;
    ASSERT_TRUE(startClient(client, "127.0.0.1", listener.port, 1, kNobody)) << client.error();
    Accepted accepted;
    ASSERT_TRUE(accept(listener.fd, accepted));

    PeerLookup lookup;
    auto worker = DispatchQueue::create("peer-worker");
    auto reply = DispatchQueue::create("peer-reply");
    std::promise<std::pair<bool, std::optional<PeerIdentity>>> done;
    lookup.lookupAsync(accepted.peer, accepted.local, worker, reply, [&](std::optional<PeerIdentity> id) {
        done.set_value({reply->isCurrent(), id});
    });
    auto [onReply, id] = done.get_future().get();
    EXPECT_TRUE(onReply);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uid, kNobody);
    EXPECT_EQ(id->pid, client.pid());
}

// The /proc tables as the kernel prints them (words in the machine's order, little-endian here).
TEST(PeerLookupProcNet, ReadsBothTablesByExactTuple) {
    test::TempRoot root;
    fs::path proc = root.path() / "proc";
    fs::create_directories(proc / "net");
    const char* header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    std::ofstream(proc / "net/tcp") << header
                                    << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000    "
                                       " 0        0 111 1 0 100 0 0 10 0\n"
                                    << "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  "
                                       "1000        0 222 1 0 20 4 30 10 -1\n"
                                    << "   2: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  "
                                       "1001        0 333 1 0 20 4 30 10 -1\n";
    std::ofstream(proc / "net/tcp6")
        << header
        << "   0: 00000000000000000000000001000000:C001 00000000000000000000000001000000:01BB 01 00000000:00000000 "
           "00:00000000 00000000  1002        0 444 1 0 20 4 30 10 -1\n"
        << "   1: 0000000000000000FFFF00000100007F:C002 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
           "00:00000000 00000000  1003        0 555 1 0 20 4 30 10 -1\n";
    PeerLookup lookup(proc.string(), false);

    struct Case {
        const char* peer;
        std::uint16_t peerPort;
        const char* local;
        std::uint16_t localPort;
        std::optional<std::pair<uid_t, std::uint64_t>> expected;
    };
    const Case cases[] = {
        {"127.0.0.1", 0xD431, "127.0.0.1", 8080, std::make_pair(1000u, 222u)},
        {"127.0.0.1", 0xD432, "127.0.0.1", 8080, std::make_pair(1001u, 333u)},
        {"127.0.0.1", 0xD433, "127.0.0.1", 8080, std::nullopt},  // no such port
        {"127.0.0.2", 0xD431, "127.0.0.1", 8080, std::nullopt},  // no such address
        {"127.0.0.1", 0xD431, "127.0.0.1", 8081, std::nullopt},  // other remote port
        {"::1", 0xC001, "::1", 443, std::make_pair(1002u, 444u)},
        {"::1", 0xC001, "::1", 444, std::nullopt},
        // An IPv6 socket connected to an IPv4-mapped address.
        {"127.0.0.1", 0xC002, "127.0.0.1", 8080, std::make_pair(1003u, 555u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + ":" + std::to_string(c.peerPort));
        auto owner =
            lookup.socketOwner(*TcpEndpoint::parse(c.peer, c.peerPort), *TcpEndpoint::parse(c.local, c.localPort));
        ASSERT_EQ(owner.has_value(), c.expected.has_value());
        if (owner) {
            EXPECT_EQ(owner->uid, c.expected->first);
            EXPECT_EQ(owner->inode, c.expected->second);
        }
    }
}

// The cache of recent processes is a hint: a socket that moved to another process is found
// there, and an inode no process holds gives none.
TEST(PeerLookupInode, CacheNeverGivesStaleAnswer) {
    test::TempRoot root;
    fs::path proc = root.path() / "proc";
    auto addProcess = [&](int pid, std::vector<std::string> links) {
        fs::create_directories(proc / std::to_string(pid) / "fd");
        int n = 0;
        for (const auto& l : links) fs::create_symlink(l, proc / std::to_string(pid) / "fd" / std::to_string(n++));
    };
    addProcess(100, {"/dev/null", "socket:[12345]"});
    addProcess(200, {"socket:[1234]", "pipe:[12345]"});
    PeerLookup lookup(proc.string(), false);

    EXPECT_EQ(lookup.pidForSocketInode(12345, ::geteuid()), 100);
    EXPECT_EQ(lookup.pidForSocketInode(1234, ::geteuid()), 200);
    EXPECT_EQ(lookup.pidForSocketInode(99, ::geteuid()), std::nullopt);
    EXPECT_EQ(lookup.pidForSocketInode(0, ::geteuid()), std::nullopt);

    // 100 ends; the socket is now held by a new process. Also found under another uid.
    fs::remove_all(proc / "100");
    addProcess(300, {"socket:[12345]"});
    EXPECT_EQ(lookup.pidForSocketInode(12345, ::geteuid()), 300);
    EXPECT_EQ(lookup.pidForSocketInode(12345, ::geteuid() + 1), 300);
}

// A table that changed while it was listed can show the count it was read at with a different
// set of slots (one closed, another opened): a socket in a slot the index never saw is still
// found, and a gone one still gives none.
TEST(PeerLookupInode, SlotSwappedBehindAnUnchangedCountIsFound) {
    test::TempRoot root;
    const fs::path fds = root.path() / "proc" / "100" / "fd";
    fs::create_directories(fds);
    fs::create_symlink("socket:[111]", fds / "0");
    PeerLookup lookup((root.path() / "proc").string(), false);
    ASSERT_EQ(lookup.pidForSocketInode(111, ::geteuid()), 100);

    fs::remove(fds / "0");
    fs::create_symlink("socket:[222]", fds / "1");
    EXPECT_EQ(lookup.pidForSocketInode(222, ::geteuid()), 100);
    EXPECT_EQ(lookup.pidForSocketInode(111, ::geteuid()), std::nullopt);
}

// A client that closes a connection and opens the next one in the same slot (its count
// unchanged) is found reading its own socket slots, not those of every process of the user.
TEST(PeerLookupInode, LatestOwnersReusedSlotIsFoundBeforeTheOtherProcesses) {
    test::TempRoot root;
    const fs::path proc = root.path() / "proc";
    auto addProcess = [&](int pid, int sockets, std::uint64_t firstInode) {
        test::addSocketProcess(proc, pid, sockets, firstInode);
    };
    for (int pid = 200; pid < 240; ++pid) addProcess(pid, 20, 10000 + static_cast<std::uint64_t>(pid) * 100);
    addProcess(100, 3, 111);
    PeerLookup lookup(proc.string(), false);
    ASSERT_EQ(lookup.pidForSocketInode(112, ::geteuid()), 100);

    fs::remove(proc / "100" / "fd" / "1");
    fs::create_symlink("socket:[999]", proc / "100" / "fd" / "1");
    const auto before = lookup.stats();
    EXPECT_EQ(lookup.pidForSocketInode(999, ::geteuid()), 100);
    EXPECT_LE(lookup.stats().slotsRead - before.slotsRead, 4u);
    EXPECT_EQ(lookup.pidForSocketInode(112, ::geteuid()), std::nullopt);
}

// The per-user index on the real /proc, with this process's own sockets: a socket in a new slot
// is found reading only changed processes, a known one with one link read, and one that took
// the slot of a closed socket is found too: at once when its closing was reported, else by
// reading the known slots again.
TEST(PeerLookupInode, IndexFollowsNewAndReusedSlots) {
    PeerLookup lookup;
    const uid_t uid = ::geteuid();
    auto inodeOf = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
    };
    auto delta = [&](const PeerLookup::Stats& before, std::uint64_t PeerLookup::Stats::*field) {
        return lookup.stats().*field - before.*field;
    };

    const int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(a, 0);
    EXPECT_EQ(lookup.pidForSocketInode(inodeOf(a), uid), ::getpid());

    // Known: one link read.
    auto before = lookup.stats();
    EXPECT_EQ(lookup.pidForSocketInode(inodeOf(a), uid), ::getpid());
    EXPECT_EQ(delta(before, &PeerLookup::Stats::indexHits), 1u);
    EXPECT_EQ(delta(before, &PeerLookup::Stats::slotsRead), 1u);

    // A new slot: our count changed, so our process is read again (its new slots only).
    const int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    before = lookup.stats();
    EXPECT_EQ(lookup.pidForSocketInode(inodeOf(b), uid), ::getpid());
    EXPECT_EQ(delta(before, &PeerLookup::Stats::incremental), 1u);

    // b's slot reused behind an unchanged count, its closing reported: found without reading
    // every known slot again.
    lookup.socketClosed(uid, inodeOf(b));
    ::close(b);
    const int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(c, b);
    before = lookup.stats();
    EXPECT_EQ(lookup.pidForSocketInode(inodeOf(c), uid), ::getpid());
    EXPECT_EQ(delta(before, &PeerLookup::Stats::reread), 0u);

    // The same without the report: still found, never a stale answer.
    const std::uint64_t old = inodeOf(c);
    ::close(c);
    const int d = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(d, c);
    EXPECT_EQ(lookup.pidForSocketInode(inodeOf(d), uid), ::getpid());
    EXPECT_EQ(lookup.pidForSocketInode(old, uid), std::nullopt);
    ::close(a);
    ::close(d);
}

// Without a redirect the destination is reported as unknown, distinct from a failed query.
TEST(PeerLookupOriginalDestination, ReportsNoNatEntryAndFailure) {
    Listener listener(AF_INET);
    ASSERT_GE(listener.fd, 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len = TcpEndpoint::parse("127.0.0.1", listener.port)->toSockaddr(sa);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), len), 0);
    Accepted accepted;
    ASSERT_TRUE(accept(listener.fd, accepted));

    auto dest = PeerLookup::originalDestination(accepted.fd);
    EXPECT_EQ(dest.status, OriginalDestinationStatus::noNatEntry);
    EXPECT_FALSE(dest.endpoint);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(PeerLookup::originalDestination(pipeFds[0]).status, OriginalDestinationStatus::failed);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(client);
}

TEST(TcpEndpoint, MappedAddressesAreIpv4) {
    auto mapped = TcpEndpoint::parse("::ffff:10.1.2.3", 80);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->family, AF_INET);
    EXPECT_EQ(*mapped, *TcpEndpoint::parse("10.1.2.3", 80));
    EXPECT_EQ(mapped->ipv4Number(), 0x0A010203u);
    EXPECT_EQ(mapped->toString(), "10.1.2.3:80");
    EXPECT_EQ(TcpEndpoint::parse("::1", 443)->toString(), "[::1]:443");
    EXPECT_EQ(TcpEndpoint::parse("::1", 443)->ipv4Number(), 0u);
    EXPECT_FALSE(TcpEndpoint::parse("localhost", 1));
}

}  // namespace
}  // namespace kavlo
