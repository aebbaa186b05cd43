// The service under socket activation, in a private network namespace: a harness holds the three
// ports as systemd's socket unit would (with SO_REUSEPORT, as the unit asks) and starts the built
// program with them (LISTEN_FDS and LISTEN_PID), restarting it after it is killed. The service
// adds listening sockets of its own to the passed ports; no other user can join them, while the
// service runs or in the gap; and a control connection made in the gap is answered by the
// restarted service.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kavlo::test::ChildProcess;

constexpr uid_t kChildUid = 65534;  // a filtered child's account stands in

// Binds the ports once, then runs the service twice on them: the second time once the file
// named by its second argument exists (systemd's RestartSec). SIGTERM goes on to the service.
constexpr const char* kHarness = R"(import os, signal, socket, sys, time
service, restart = sys.argv[1], sys.argv[2]
held = []
for port in (60080, 60443, 60440):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(('127.0.0.1', port))
    s.listen(64)
    held.append(s)
high = [os.dup(s.fileno()) for s in held]
child = [0]
def forward(sig, frame):
    if child[0]:
        os.kill(child[0], sig)
signal.signal(signal.SIGTERM, forward)
for run in range(2):
    if run == 1:
        while not os.path.exists(restart):
            time.sleep(0.05)
    pid = os.fork()
    if pid == 0:
        for i, fd in enumerate(high):
            os.dup2(fd, 100 + i)
        for i in range(len(high)):
            os.dup2(100 + i, 3 + i)
        os.closerange(3 + len(high), 4096)
        os.environ['LISTEN_PID'] = str(os.getpid())
        os.environ['LISTEN_FDS'] = str(len(high))
        os.execv(service, [service])
    child[0] = pid
    print('service', run, pid, flush=True)
    _, status = os.waitpid(pid, 0)
    print('ended', run, status, flush=True)
)";

// Exits 0 only when every port is still taken (EADDRINUSE), as a child who tries to bind it, or
// to join the listening sockets sharing it, would find it.
constexpr const char* kBinder = R"(import errno, socket, sys
taken = 0
for port in (60080, 60443, 60440):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if sys.argv[1:] == ['share']:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind(('127.0.0.1', port))
        print('bound', port)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            taken += 1
        print('refused', port, e.errno)
sys.exit(0 if taken == 3 else 1)
)";

// Prints how many sockets listen on the control port in this namespace.
constexpr const char* kListeners = R"(count = 0
for name in ('/proc/net/tcp', '/proc/net/tcp6'):
    for line in open(name).readlines()[1:]:
        fields = line.split()
        if fields[1].endswith(':EC18') and fields[3] == '0A':
            count += 1
print(count)
)";

// Connects to the control port, says so, then sends "initialize" and prints the status line.
constexpr const char* kControlClient = R"(import socket
c = socket.create_connection(('127.0.0.1', 60440), timeout=120)
print('connected', flush=True)
c.sendall(b'GET http://localhost:60440/initialize HTTP/1.1\r\n\r\n')
data = b''
while b'\r\n' not in data:
    piece = c.recv(4096)
    if not piece:
        break
    data += piece
print(data.split(b'\r\n')[0].decode(errors='replace'), flush=True)
)";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class SocketActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        writeFile(fixtures() / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");
        writeFile(script("harness.py"), kHarness);
        writeFile(script("binder.py"), kBinder);
        writeFile(script("client.py"), kControlClient);
        writeFile(script("listeners.py"), kListeners);
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    std::string script(const char* name) const { return (root_.path() / "scripts" / name).string(); }

    std::map<std::string, std::string> environment() const {
        std::string bus = kavlo::test::privateBusAddress();
        // Without a bus of our own the service starts all the same (and logs it).
        if (bus.empty()) bus = "unix:path=" + (root_.path() / "no-bus").string();
        return kavlo::test::serviceEnvironment({.root = root_.path(), .fixtures = fixtures(), .bus = bus});
    }

    kavlo::test::TestHost host_;
    kavlo::test::TempRoot root_;
};

TEST_F(SocketActivationTest, PortsStayHeldWhileTheServiceRestarts) {
    const std::string restart = (root_.path() / "restart").string();
    kavlo::test::ServiceProcess harness;
    kavlo::test::ServiceProcessOptions options;
    options.host = &host_;
    options.env = environment();
    options.argv = {"python3", script("harness.py"), fs::absolute(kavlo::test::ServiceProcess::builtService()).string(),
                    restart};
    if (!harness.start(std::move(options))) {
        auto ended = harness.stop(SIGKILL);
        FAIL() << harness.error() << ended.err;
    }
    ASSERT_TRUE(harness.child()->waitForOutput("service 0 ")) << harness.outputSoFar();

    // The service took the passed sockets instead of binding its own.
    ASSERT_TRUE(kavlo::test::eventually([&] {
        auto r = host_.run({"python3", script("client.py")}, {}, 60s);
        return r.succeeded() && r.out.find("HTTP/1.1 200") != std::string::npos;
    }));
    // Its own sockets joined the passed one, each loop accepting for itself; a child cannot join.
    auto listeners = host_.run({"python3", script("listeners.py")}, {}, 60s);
    ASSERT_TRUE(listeners.succeeded()) << listeners.describe();
    EXPECT_GE(std::stoi(listeners.out), 2) << listeners.out;
    // A system interpreter: the one first on PATH may live in a folder only root can enter.
    kavlo::test::ChildOptions asChild;
    asChild.uid = kChildUid;
    asChild.gid = kChildUid;
    asChild.workingDirectory = "/";
    auto joined = host_.run({"/usr/bin/python3", "-c", kBinder, "share"}, asChild, 60s);
    EXPECT_TRUE(joined.succeeded()) << joined.describe() << joined.out;

    // Killed as a crash would end it: nothing runs on the ports now.
    const std::string out = harness.outputSoFar();
    const auto at = out.find("service 0 ");
    const pid_t pid = static_cast<pid_t>(std::stol(out.substr(at + 10)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(harness.child()->waitForOutput("ended 0 ")) << harness.outputSoFar();

    // In the gap another process cannot have any of them, nor a child share them.
    auto bind = host_.run({"python3", script("binder.py")}, {}, 60s);
    EXPECT_TRUE(bind.succeeded()) << bind.describe() << bind.out;
    auto share = host_.run({"/usr/bin/python3", "-c", kBinder, "share"}, asChild, 60s);
    EXPECT_TRUE(share.succeeded()) << share.describe() << share.out;

    // A control connection made now waits in the backlog and is answered after the restart.
    auto client = host_.start({"python3", script("client.py")});
    ASSERT_TRUE(client) << "client did not start";
    ASSERT_TRUE(client->waitForOutput("connected")) << client->outputSoFar();
    writeFile(restart, "");
    ASSERT_TRUE(harness.child()->waitForOutput("service 1 ")) << harness.outputSoFar();
    auto answered = client->wait(120s);
    EXPECT_TRUE(answered.succeeded()) << answered.describe() << answered.err;
    EXPECT_NE(answered.out.find("HTTP/1.1 200"), std::string::npos) << answered.out;

    auto result = harness.stop();
    EXPECT_TRUE(result.succeeded()) << result.describe() << result.err;
    EXPECT_NE(result.out.find("ended 1 0"), std::string::npos) << result.out;
    EXPECT_TRUE(kavlo::test::noSanitizerReport(result)) << result.err;
}

}  // namespace
