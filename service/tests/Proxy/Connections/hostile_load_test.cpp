// One local user tries to take the listeners away from everyone: 5,000 idle connections to the
// filtering listener, a slowloris trickling header bytes, and a flood of idle control
// connections, all from one uid (a real process of that user). Another user's request still gets
// its filtered page, and the control port still answers "initialize". Runs in a private network
// namespace (see InNamespace.h); nothing here is timed, the limits are only there so a failure
// ends.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connections/PeerConnectionLimit.h"
#include "service/tests/support/FilterPathWorld.h"
#include "service/tests/support/InNamespace.h"
#include "tests/support/ChildProcess.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using standin::FilterStandin;

constexpr uid_t kHostile = 65534;
constexpr uid_t kOther = 65533;
constexpr int kIdle = 5000;

// Opens the idle connections, the slowloris ones (a header byte a second) and the idle control
// connections, says "ready", then trickles until killed.
std::string hostileScript(std::uint16_t port, std::uint16_t control) {
    return "import socket, time\n"
           "def conn(p):\n"
           "    try:\n"
           "        return socket.create_connection(('127.0.0.1', p), timeout=30)\n"
           "    except OSError:\n"
           "        return None\n"
           "idle = [conn(" +
           std::to_string(port) + ") for i in range(" + std::to_string(kIdle) +
           ")]\n"
           "slow = [conn(" +
           std::to_string(port) +
           ") for i in range(100)]\n"
           "for s in slow:\n"
           "    if s: s.sendall(b'GET / HTTP/1.1\\r\\nX-Slow: ')\n"
           "ctl = [conn(" +
           std::to_string(control) +
           ") for i in range(300)]\n"
           "print('ready', sum(1 for s in idle if s), flush=True)\n"
           "while True:\n"
           "    for s in slow:\n"
           "        try:\n"
           "            s and s.sendall(b'a')\n"
           "        except OSError:\n"
           "            pass\n"
           "    time.sleep(1)\n";
}

class HostileLoadTest : public ::testing::Test {
protected:
    void SetUp() override { KAVLO_REQUIRE_TEST_HOST(host); }
    test::TestHost host;
};

TEST_F(HostileLoadTest, AnotherUsersPageAndTheControlPortSurviveOneUsersFlood) {
    test::runInNamespace(
        host,
        [&] {
            rlimit limit{};
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
            limit.rlim_cur = limit.rlim_max;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
            ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(2 * kIdle + 1000)) << "too few descriptors for the test";

            test::FilterPathWorld world;
            ASSERT_TRUE(world.start());
            world.user->setMacUserProfileMap(KavloUser::UidMap{{static_cast<std::int64_t>(kHostile), test::kProfileId},
                                                               {static_cast<std::int64_t>(kOther), test::kProfileId}});

            // The two listeners as the service wires them, caps and reserve included.
            auto plain = std::make_shared<HTTPConfiguration>();
            plain->setProcessInfoHeader(true);
            plain->setResponseClass(HTTPResponseClass::of<HTTPFilterResponse>("HTTPFilterResponse"));
            plain->setResponseContext(world.context);
            plain->setConnectionLimit(std::make_shared<PeerConnectionLimit>(1024));
            plain->setDescriptorCeiling(static_cast<int>((limit.rlim_cur - 256) / 2));
            auto control = std::make_shared<HTTPConfiguration>();
            control->setResponseClass(HTTPResponseClass::of<HTTPUIResponse>("HTTPUIResponse"));
            control->setResponseContext(std::make_shared<HTTPUIResponseContext>());
            control->setConnectionLimit(std::make_shared<PeerConnectionLimit>(64));
            auto server = HTTPServer::create();
            ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, plain).has_value());
            ASSERT_FALSE(server->listenOnPort(0, HTTPServer::kLoopbackInterface, control).has_value());
            ASSERT_FALSE(server->start().has_value());
            const auto port = static_cast<std::uint16_t>(plain->port());
            const auto controlPort = static_cast<std::uint16_t>(control->port());

            test::ChildOptions hostileUser;
            hostileUser.uid = kHostile;
            hostileUser.gid = kHostile;
            hostileUser.workingDirectory = "/";
            test::ChildProcess flood;
            ASSERT_TRUE(flood.start({"/usr/bin/python3", "-u", "-c", hostileScript(port, controlPort)}, hostileUser))
                << flood.error();
            ASSERT_TRUE(flood.waitForOutput("ready", 300s)) << flood.outputSoFar();

            // The other user's request, through the filter server.
            test::ChildOptions otherUser;
            otherUser.uid = kOther;
            otherUser.gid = kOther;
            otherUser.workingDirectory = "/";
            const std::string url = world.origin.url("/other");
            auto page = test::ChildProcess::run(
                {"curl", "-s", "--max-time", "240", "-H", "Host: " + world.origin.hostPort(), "-o", "-", "-w",
                 "\n%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/other"},
                otherUser, 300s);
            ASSERT_TRUE(page.succeeded()) << page.describe();
            EXPECT_EQ(page.out, FilterStandin::defaultPageBody(url) + "\n200");

            auto initialize = test::ChildProcess::run({"/usr/bin/python3", "-c",
                                                       "import socket\n"
                                                       "c = socket.create_connection(('127.0.0.1', " +
                                                           std::to_string(controlPort) +
                                                           "), timeout=240)\n"
                                                           "c.sendall(b'GET /initialize HTTP/1.1\\r\\n\\r\\n')\n"
                                                           "print(c.recv(4096).split(b'\\r\\n')[0].decode())\n"},
                                                      otherUser, 300s);
            ASSERT_TRUE(initialize.succeeded()) << initialize.describe() << initialize.err;
            EXPECT_EQ(initialize.out, "HTTP/1.1 200 OK\n");

            // The flood got no more than its share of either listener.
            EXPECT_LE(plain->connectionLimit()->count(kHostile), 1024u);
            EXPECT_LE(control->connectionLimit()->count(kHostile), 64u);
            flood.sendSignal(SIGKILL);
            flood.wait();
            server.reset();
        },
        600s);
}

}  // namespace
}  // namespace kavlo
