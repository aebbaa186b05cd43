// The whole KavloDravikService under a hard limit of 1,024 descriptors, in a private network
// namespace: one child's account opens as many idle connections as it can to both filtering
// listeners and the control port, and another child's request is still answered and the control
// port still answers "initialize". The caps follow the real ceiling, and the start says so.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/base/Value.h"
#include "service/KavloService/Base/PersistentData.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kGreedy = 1000;
constexpr uid_t kOther = 1001;

// Raises its own limit, opens the connections (each listener far past any cap the service
// could give under 1,024 descriptors), says how many it opened, then keeps them and goes on
// opening more filtered ones, so that any descriptor the service frees is taken again at once.
constexpr const char* kFloodScript = R"PY(
import resource, socket, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
def conn(port):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=30))
    except OSError:
        pass
for port, count in ((60080, 700), (60443, 700), (60440, 200)):
    for i in range(count):
        conn(port)
print("ready", len(held), flush=True)
while True:
    for port in (60080, 60443, 60080, 60443):
        conn(port)
    time.sleep(0.05)
)PY";

class DescriptorCeilingTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "connections as other users need root";
        fs::create_directories(fixtures());
        std::ofstream(fixtures() / "passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                                "kid:x:1000:1000::/home/kid:/bin/bash\n"
                                                "teen:x:1001:1001::/home/teen:/bin/bash\n";
        std::ofstream(fixtures() / "group") << "sudo:x:27:\n";
        std::ofstream(fixtures() / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
        std::ofstream(fixtures() / "machine-id") << "5f3e2d1c0b0a09080706050403020100\n";
        std::ofstream(fixtures() / "localtime") << "TZif";
    }
    void TearDown() override {
        flood_.reset();
        if (service_) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
            EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
        }
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    fs::path logFile() const { return root_.under("/var/log/Kavlo/KavloService.log"); }
    std::string log() const { return fs::exists(logFile()) ? test::readFile(logFile()) : std::string(); }

    // A signed-in account with both children mapped to one profile.
    void seedSignedInAccount() {
        PersistentDataOptions o;
        o.appName = "KavloService";
        o.filePath = root_.under("/Library/Kavlo/Service/kavlo_service.data").string();
        o.keychainDirectory = root_.under("/Library/Kavlo/Keychains").string();
        o.keychainPassword = "test-keychain-password";
        PersistentData store(o);
        Dictionary profile{{"PROF_ID_KEY", Value("child-1")}, {"PROF_NAME_KEY", Value("Robin")}};
        store.updateSecureDictionary(
            Dictionary{{"EKEY", Value("parent@example.com")},
                       {"PKEY", Value("5F4DCC3B5AA765D61D8327DEB882CF99")},
                       {"PROF_KEY", Value(Dictionary{{"child-1", Value(profile)}})},
                       {"MMAP_KEY", Value(Dictionary{{"1000", Value("child-1")}, {"1001", Value("child-1")}})},
                       {"LOGINSTATUS_KEY", Value(std::int64_t{4})},
                       {"SYNC_KEY", Value(4.0e9)},
                       {"DEVICESTATUS_KEY", Value(std::int64_t{1})}},
            "AINFO");
        store.flush();
    }

    void startService() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.argv = {"/usr/bin/prlimit", "--nofile=1024:1024", "--", test::ServiceProcess::builtService().string()};
        options.env = test::serviceEnvironment({.root = root_.path(), .fixtures = fixtures()});
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    test::ChildOptions as(uid_t uid) const {
        test::ChildOptions o;
        o.uid = uid;
        o.gid = uid;
        o.workingDirectory = "/";
        return o;
    }

    test::TestHost host_;
    test::TempRoot root_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<test::ChildProcess> flood_;
};

}  // namespace

TEST_F(DescriptorCeilingTest, OneUsersIdleConnectionsLeaveAnotherChildAndTheControlPortServed) {
    seedSignedInAccount();
    startService();
    // The ceiling and the caps derived from it are logged at start.
    EXPECT_TRUE(test::eventually([&] {
        return log().find(
                   "KavloService: 1024 descriptors: the filtering listeners accept below descriptor 384, 256 "
                   "are left to the control port; each user may hold 24 connections on each filtering "
                   "listener and 64 on the control port") != std::string::npos;
    })) << log();

    flood_ = host_.start({"/usr/bin/python3", "-u", "-c", kFloodScript}, as(kGreedy));
    ASSERT_TRUE(flood_ && flood_->waitForOutput("ready", std::chrono::seconds(300)))
        << (flood_ ? flood_->outputSoFar() : std::string("not started"));

    // The service holds no more of the greedy user's connections than its share (24 on each
    // filtering listener; twice that leaves room for ones not yet identified).
    std::size_t heldOn60080 = 0;
    const auto held = [&](int port) {
        auto r = host_.run({"ss", "-Htn", "state", "established", "sport = :" + std::to_string(port)});
        return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    };
    EXPECT_TRUE(test::eventually([&] { return (heldOn60080 = held(60080)) <= 48; }, std::chrono::seconds(60)))
        << heldOn60080 << " connections held on 60080";

    // The other child's request gets its answer from the filtering listener (an error page: no
    // filter server answers here), and the control port answers "initialize". The first answer
    // may wait until the service has worked through the greedy user's backlog; from then on
    // every request is answered while that user goes on taking every descriptor it can.
    std::string answer;
    const auto page = [&] {
        auto r = host_.run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-H",
                            "Host: example.com", "http://127.0.0.1:60080/homework"},
                           as(kOther), std::chrono::seconds(30));
        answer = r.out;
        return !answer.empty() && answer != "000";
    };
    std::string initialize;
    const auto control = [&] {
        auto r = host_.run({"/usr/bin/python3", "-c",
                            "import socket\n"
                            "c = socket.create_connection(('127.0.0.1', 60440), timeout=20)\n"
                            "c.sendall(b'GET /initialize HTTP/1.1\\r\\n\\r\\n')\n"
                            "print(c.recv(4096).split(b'\\r\\n')[0].decode())\n"},
                           as(kOther), std::chrono::seconds(30));
        initialize = r.out;
        return initialize == "HTTP/1.1 200 OK\n";
    };
    ASSERT_TRUE(test::eventually(page, std::chrono::seconds(60))) << "the other child got no answer: " << answer;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(page()) << "the other child got no answer: " << answer;
        EXPECT_TRUE(control()) << "the control port did not answer: " << initialize;
    }
    EXPECT_TRUE(flood_->running()) << "the greedy user's process ended early";
    EXPECT_TRUE(service_->running()) << log();
}
