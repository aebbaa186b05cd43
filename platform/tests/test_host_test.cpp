// The test support whole-service tests stand on: the network-namespace test host and the
// child-process runner.

#include <arpa/inet.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

namespace kavlo::test {
namespace {

using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

// Started again as a child with KAVLO_TEST_DROP_UID, this binary gives up root before anything
// else runs: it is executed as root, so the checkout may sit in a folder the other uid cannot
// enter.
[[maybe_unused]] const bool kDropped = [] {
    const char* uidText = std::getenv("KAVLO_TEST_DROP_UID");
    if (!uidText) return false;
    auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::chdir("/") != 0) {
        std::perror("dropping root");
        std::_Exit(96);
    }
    return true;
}();

// When this binary is started as the unprivileged probe (see the test below), it reports what
// TestHost made of the missing privilege and exits before any test runs.
[[maybe_unused]] const bool kProbe = [] {
    if (!std::getenv("KAVLO_TEST_HOST_PROBE")) return false;
    TestHost host;
    ChildResult r = host.run({"id", "-u"});
    std::cout << "available=" << host.available() << "\nreason=" << host.reason() << "\nran=" << r.started
              << "\nstarted-null=" << (host.start({"id"}) == nullptr) << std::endl;
    std::_Exit(0);
}();

std::string selfPath() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// This binary again, as root until it drops to `uid` itself, with `env` added.
ChildResult runSelfAs(uid_t uid, std::vector<std::string> args, std::map<std::string, std::string> env) {
    ChildProcess::Options o;
    o.env = std::move(env);
    o.env["KAVLO_TEST_DROP_UID"] = std::to_string(uid);
    args.insert(args.begin(), selfPath());
    return ChildProcess::run(args, o);
}

std::set<std::string> interfaceNames() {
    std::set<std::string> names;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
        ::if_freenameindex(list);
    }
    return names;
}

int listenOn(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

int connectTo(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int error = r == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// ---- TestHost ----

TEST(TestHostTest, OutsideAddressesRouteThroughThePeerEnd) {
    TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    ChildResult r = host.run({"ip", "route", "get", "203.0.113.1"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("203.0.113.1 via 10.200.0.2 dev kv0 src 10.200.0.1"));
}

TEST(TestHostTest, OnlyItsOwnInterfacesAreVisibleInside) {
    TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    const std::set<std::string> own = {"lo", TestHost::kInterface, TestHost::kPeerInterface};

    std::set<std::string> inThread;
    ASSERT_TRUE(host.call([&] { inThread = interfaceNames(); }));
    EXPECT_EQ(inThread, own);

    ChildResult r = host.run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    std::set<std::string> listed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // "3: kv0@kv1: <...": the name up to '@' or ':'
        std::size_t start = line.find(": ") + 2;
        std::size_t end = line.find_first_of("@:", start);
        listed.insert(line.substr(start, end - start));
    }
    EXPECT_EQ(listed, own);
    // The host's own links are not in there, and the namespace's do not leak out.
    for (const auto& name : interfaceNames()) {
        if (name != "lo") {
            EXPECT_EQ(own.count(name), 0u) << name;
        }
    }
}

// What whole-service tests rely on: fixed ports inside never clash with the host's, the
// namespace's addresses are local inside, and sockets made in call() stay inside.
TEST(TestHostTest, PortsAndSocketsInsideAreSeparateFromTheHost) {
    TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    int outside = listenOn("127.0.0.1", 0);
    ASSERT_GE(outside, 0);
    int port = boundPort(outside);

    int insideSameport = -1;
    int refusedInside = 0;
    int insideListener = -1;
    ASSERT_TRUE(host.call([&] {
        refusedInside = connectTo("127.0.0.1", port);  // the host's listener is not here
        insideSameport = listenOn("127.0.0.1", port);
        insideListener = listenOn(TestHost::kAddress, 0);
    }));
    EXPECT_EQ(refusedInside, ECONNREFUSED);
    EXPECT_GE(insideSameport, 0) << "the host's port was taken inside too";
    ASSERT_GE(insideListener, 0);
    // Not reachable from the host...
    EXPECT_NE(connectTo(TestHost::kAddress, boundPort(insideListener)), 0);
    // ...but from a process inside, though the thread that made the socket has ended.
    int insidePort = boundPort(insideListener);
    auto client = host.start(
        {"curl", "-sS", "--max-time", "30", "-o", "-", "http://10.200.0.1:" + std::to_string(insidePort) + "/"});
    ASSERT_TRUE(client && client->pid() > 0) << (client ? client->error() : "no host");
    int conn = ::accept4(insideListener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ninside";
    ASSERT_EQ(::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    ::close(conn);
    ChildResult r = client->wait();
    EXPECT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(r.out, "inside");
    ::close(insideListener);
    ::close(insideSameport);
    ::close(outside);
}

// Packet-filter tests run nft inside: its rules must land there and nowhere else.
TEST(TestHostTest, PacketFilterRulesStayInside) {
    TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    if (findProgram("nft").empty()) KAVLO_SKIP_MISSING() << "no nft";
    ChildProcess::Options load;
    load.input = "table inet kavlo_test_host_probe {\n chain c { type filter hook output priority 0; }\n}\n";
    ChildResult loaded = host.run({"nft", "-f", "-"}, load);
    ASSERT_TRUE(loaded.succeeded()) << loaded.describe();
    ChildResult inside = host.run({"nft", "list", "tables"});
    EXPECT_THAT(inside.out, HasSubstr("table inet kavlo_test_host_probe"));
    ChildResult outside = ChildProcess::run({"nft", "list", "tables"});
    ASSERT_TRUE(outside.started) << outside.error;
    EXPECT_THAT(outside.out, ::testing::Not(HasSubstr("kavlo_test_host_probe")));
}

// Without the privilege the host is unavailable with a reason, and nothing is run outside in
// its place.
TEST(TestHostTest, UnavailableWithoutPrivilegeAndRunsNothing) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root to start the unprivileged probe";
    ChildResult r = runSelfAs(kNobody, {}, {{"KAVLO_TEST_HOST_PROBE", "1"}});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("available=0\n"));
    EXPECT_THAT(r.out,
                HasSubstr("reason=cannot make a network namespace (Operation not permitted; needs CAP_SYS_ADMIN)"));
    EXPECT_THAT(r.out, HasSubstr("ran=0\n"));
    EXPECT_THAT(r.out, HasSubstr("started-null=1\n"));
}

// A test that needs the test host, run without the privilege: skipped with the reason in an
// ordinary run, failed with it in a strict one (KAVLO_STRICT_TESTS=1, as CI runs).
TEST(TestHostTest, WithoutTheHostATestSkipsOrInAStrictRunFails) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root to start the unprivileged run";
    struct Case {
        const char* strict;
        int exitCode;
        const char* verdict;
    };
    const Case cases[] = {{"0", 0, "[  SKIPPED ] TestHostTest.OutsideAddressesRouteThroughThePeerEnd"},
                          {"1", 1, "[  FAILED  ] TestHostTest.OutsideAddressesRouteThroughThePeerEnd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("KAVLO_STRICT_TESTS=") + c.strict);
        ChildResult r = runSelfAs(kNobody, {"--gtest_filter=TestHostTest.OutsideAddressesRouteThroughThePeerEnd"},
                                  {{"KAVLO_STRICT_TESTS", c.strict}});
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.verdict)) << r.out;
        EXPECT_THAT(r.out, HasSubstr("no test host: cannot make a network namespace")) << r.out;
    }
}

// ---- ChildProcess ----

TEST(ChildProcessTest, RunsAsAnotherUserWithThatUsersGroupsOnly) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "changing uid needs root";
    // A supplementary group to drop (this test's own process only; often it has none).
    const gid_t extra = 4;
    ASSERT_EQ(::setgroups(1, &extra), 0);
    struct Case {
        std::vector<std::string> argv;
        std::optional<gid_t> gid;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"id", "-u"}, std::nullopt, "65534\n"},
        {{"id", "-g"}, std::nullopt, "65534\n"},  // nobody's own group, not root's
        {{"id", "-G"}, std::nullopt, "65534\n"},  // no supplementary group kept
        {{"id", "-g"}, 100, "100\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[1] + (c.gid ? " with gid" : ""));
        ChildProcess::Options o;
        o.uid = kNobody;
        o.gid = c.gid;
        ChildResult r = ChildProcess::run(c.argv, o);
        ASSERT_TRUE(r.succeeded()) << r.describe();
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST(ChildProcessTest, PassesInputAndKeepsOutputAndErrorApart) {
    // More than a pipe holds, both ways, so a runner that writes all input before reading
    // would deadlock.
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + "\n";
    ChildProcess::Options o;
    o.input = big;
    ChildResult echoed = ChildProcess::run({"cat"}, o);
    ASSERT_TRUE(echoed.succeeded()) << echoed.describe();
    EXPECT_TRUE(echoed.out == big) << "got " << echoed.out.size() << " of " << big.size() << " bytes";

    ChildProcess::Options env;
    env.env["KAVLO_CHILD_PROBE"] = "value with spaces";
    ChildResult r =
        ChildProcess::run({"sh", "-c", "echo out; echo err >&2; printf %s \"$KAVLO_CHILD_PROBE\"; exit 3"}, env);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "out\nvalue with spaces");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.succeeded());
}

TEST(ChildProcessTest, ReportsWhyAChildDidNotStart) {
    TempRoot root;
    std::string notAProgram = (root.path() / "not-a-program").string();
    std::ofstream(notAProgram) << "\x7f"
                               << "garbage";
    ::chmod(notAProgram.c_str(), 0755);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string workingDirectory;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown program", {"kavlo-no-such-program"}, "", "program not found: kavlo-no-such-program"},
        {"empty argv", {}, "", "empty argv"},
        {"exec fails", {notAProgram}, "", "exec failed: Exec format error"},
        {"no such folder", {"true"}, "/nonexistent/folder", "chdir failed: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess::Options o;
        o.workingDirectory = c.workingDirectory;
        ChildResult r = ChildProcess::run(c.argv, o);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(ChildProcessTest, BackgroundChildCanBeWatchedSignalledAndIsNeverLeftBehind) {
    ChildProcess p;
    ASSERT_TRUE(p.start({"sh", "-c", "echo ready; exec sleep 600"})) << p.error();
    ASSERT_TRUE(p.waitForOutput("ready"));
    EXPECT_TRUE(p.running());
    EXPECT_TRUE(p.sendSignal(SIGTERM));
    ChildResult r = p.wait();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_FALSE(p.running());

    pid_t pid;
    {
        ChildProcess left;
        ASSERT_TRUE(left.start({"sleep", "600"})) << left.error();
        pid = left.pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1) << "the destructor left pid " << pid << " running";
    EXPECT_EQ(errno, ESRCH);

    ChildResult limited = ChildProcess::run({"sleep", "600"}, {}, std::chrono::milliseconds(50));
    EXPECT_TRUE(limited.timedOut);
    EXPECT_EQ(limited.signal, SIGKILL);
}

// A grandchild that keeps the output pipe open must not keep the wait going.
TEST(ChildProcessTest, WaitEndsWithTheChildEvenWhenAGrandchildHoldsItsOutput) {
    ChildResult r = ChildProcess::run({"sh", "-c", "sleep 600 & echo $!"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
}

TEST(ChildProcessTest, EntersTheTestHostsNamespaceAsAnotherUser) {
    TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "changing uid needs root";
    ChildProcess::Options o;
    o.uid = kNobody;
    ChildResult r = host.run({"sh", "-c", "id -u; ip -o addr show dev kv0"}, o);
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("65534\n"));
    EXPECT_THAT(r.out, HasSubstr("inet 10.200.0.1/24"));
}

}  // namespace
}  // namespace kavlo::test
