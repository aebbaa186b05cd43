// Screen time through the whole KavloDravikService program: signed in and registered against the
// REST and device-management stand-ins, a local account mapped to a child profile, that account
// at the console (a fake logind with the seat's active session on a bus of the test's own; the
// service's own /run has no sd-login state, so the bus alone says so), the stand-in lock program installed where
// the service looks for it, and a browser of the child's running. Checked: the lock program's
// launch, the browser held and let go, a relaunch, forged replies, and the usage uploads. With the
// real lock application on a display of the child's: what it shows and answers, and (with the
// filter server behind the service) its dashboard as the child's traffic goes.

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/base/Value.h"
#include "service/KavloService/Proxy/TLS/FirefoxCertificate.h"
#include "service/KavloService/ScreenTime/LockApplicationControl.h"
#include "service/tests/support/SignInStandins.h"
#include "tests/standins/EdmStandin.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/RestStandin.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeLogind.h"
#include "tests/support/PrivateRun.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"
#ifdef KAVLO_TEST_HORALUX
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include "apps/common/tests/support/AppDriver.h"
#include "apps/lock/tests/support/X11Checks.h"
#include "apps/lock/tests/support/X11Picture.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/value/PropertyList.h"
#endif

using namespace kavlo;
using standin::EdmStandin;
using standin::FilterStandin;
using standin::RestStandin;
using test::Client;
using test::Reply;
namespace fs = std::filesystem;

namespace {

// The bus admits only uids the host's account database knows: the kid is nobody's uid.
constexpr uid_t kKid = 65534;
constexpr const char* kEmail = "parent@example.com";
constexpr const char* kPassword = "5F4DCC3B5AA765D61D8327DEB882CF99";
constexpr const char* kChild = "kid-1";
constexpr const char* kDashboardToken = "dash-ada-7";
constexpr const char* kTokenConstant = "Lk7-tcnst";
constexpr const char* kLockApplication = "/Library/Kavlo/Service/Horalux.app/Contents/MacOS/Horalux";
constexpr const char* kUsagePath = "user/managed_user/screen_time/usage/update";
// Below the test's root: where the service takes the steps of its clock.
constexpr const char* kClockSocket = "/service-clock.sock";

constexpr const char* kServiceVariable = "KAVLO_TEST_SCREEN_TIME_SERVICE";
constexpr const char* kRunStateVariable = "KAVLO_TEST_SCREEN_TIME_RUN_STATE";
// A hosts file for the service's namespace (and so for the lock program it starts), when set.
constexpr const char* kHostsVariable = "KAVLO_TEST_SCREEN_TIME_HOSTS";

// Started as a child with both variables set, this test program becomes the service in a mount
// namespace of its own whose /run/systemd is the test's folder, so the host's login state never
// reaches it. Runs before gtest, so the exec'd service keeps this
// process's pid, output and signals.
const bool kExecedAsService = [] {
    const char* program = std::getenv(kServiceVariable);
    const char* state = std::getenv(kRunStateVariable);
    if (!program || !state) return false;
    std::string path = program;
    std::string stateDir = state;
    const char* hostsFile = std::getenv(kHostsVariable);
    std::string hosts = hostsFile ? hostsFile : "";
    unsetenv(kServiceVariable);
    unsetenv(kRunStateVariable);
    unsetenv(kHostsVariable);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/systemd", 0755) != 0 ||
        mount(stateDir.c_str(), "/run/systemd", nullptr, MS_BIND, nullptr) != 0 ||
        (!hosts.empty() && mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
        std::fprintf(stderr, "private run: %s\n", std::strerror(errno));
        _exit(97);
    }
    char* argv[] = {path.data(), nullptr};
    execv(path.c_str(), argv);
    std::fprintf(stderr, "exec %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(98);
}();

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every folder from `dir` up to `top` enterable by every uid.
void openUpTo(const fs::path& dir, const fs::path& top) {
    for (fs::path p = dir; p != top && p.has_relative_path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
}

void stage(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(fs::canonical(from), to, ec);
    if (ec) fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
}

std::string text(const Value* v) { return v && v->asString() ? *v->asString() : std::string(); }

// The kernel's state letter ('T' when stopped); 0 when the process is gone or a zombie.
char stateOf(pid_t pid) {
    const char state = test::procState(pid);
    return state == 'Z' || state == 'X' ? 0 : state;
}

using Line = std::vector<std::string>;

// A lock program the stand-in recorded: its pid, uid, arguments and environment.
struct LockRun {
    pid_t pid = 0;
    std::string uid;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::vector<Line> told;  // what it recorded after its start
};

std::vector<LockRun> lockRuns(const fs::path& record) {
    std::vector<LockRun> runs;
    std::map<pid_t, std::size_t> byPid;
    std::ifstream in(record);
    std::size_t current = 0;
    for (std::string line; std::getline(in, line);) {
        Line fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
        if (fields.empty()) continue;
        if (fields[0] == "started" && fields.size() >= 3) {
            LockRun run;
            run.pid = static_cast<pid_t>(std::stol(fields[1].substr(4)));
            run.uid = fields[2].substr(4);
            runs.push_back(run);
            current = runs.size();
            continue;
        }
        if (current == 0) continue;
        LockRun& run = runs[current - 1];
        if (fields[0] == "args") {
            run.arguments.assign(fields.begin() + 1, fields.end());
        } else if (fields[0] == "env" && fields.size() >= 2) {
            auto eq = fields[1].find('=');
            if (eq != std::string::npos) run.environment[fields[1].substr(0, eq)] = fields[1].substr(eq + 1);
        } else {
            run.told.push_back(fields);
        }
    }
    return runs;
}

Value freetimes(std::int64_t limit) {
    Array days;
    for (int d = 1; d <= 7; ++d) days.emplace_back(Dictionary{{"day", d}, {"limit", limit}, {"mode", "daily"}});
    return Value(Dictionary{{"freetimes", std::move(days)}, {"schedules", Array{}}});
}

// Today's dashboard summary of the child: the free time left.
Value remaining(std::int64_t seconds) {
    return Value(Array{Value(Dictionary{
        {"managed_user", Dictionary{{"uuid", kChild}}},
        {"screentime_usage_summary", Dictionary{{"freetime_usage", Dictionary{{"remaining_freetime", seconds}}}}},
        {"freetime_override", Value()}})});
}

// Xvfb for the child's session, its one screen at a known size.
class SessionDisplay {
public:
    bool start() {
        if (test::findProgram("Xvfb").empty()) {
            error_ = "Xvfb is not installed (scripts/deps installs xvfb)";
            return false;
        }
        if (!child_.start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}) ||
            !child_.waitForOutput("\n", std::chrono::seconds(30))) {
            error_ = "Xvfb did not start: " + child_.error();
            return false;
        }
        const std::string out = child_.outputSoFar();
        display_ = ":" + out.substr(0, out.find('\n'));
        return true;
    }
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    test::ChildProcess child_;
    std::string display_;
    std::string error_;
};

class ScreenTimeServiceTest : public ::testing::Test {
protected:
    // The real lock application instead of the stand-in, on a real display of the child's.
    virtual bool realLock() const { return false; }

    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "the lock program runs as another uid: needs root";
        if (!test::canMakePrivateRun()) KAVLO_SKIP_MISSING() << "no mount namespace for a private /run";
        bus_ = std::make_unique<test::OwnBus>();
        if (bus_->address().empty()) KAVLO_SKIP_MISSING() << "needs dbus-daemon for a bus of the test's own";

        writeFile(fixtures() / "passwd", "root:x:0:0:root:/root:/bin/bash\nkid:x:65534:65534::/home/kid:/bin/bash\n");
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 65534\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");

        // sd-login's state stays empty: the service learns who is at the console from the fake
        // logind on the bus alone.
        fs::create_directories(runState() / "seats");
        fs::create_directories(runState() / "users");
        fs::create_directories(runState() / "sessions");
        openUpTo(runState() / "seats", root_.path());
        openUpTo(runState() / "sessions", root_.path());
        openUpTo(runState() / "users", root_.path());

        std::string display = ":7";
        if (realLock()) {
            if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
            display = display_.display();
        }

        // The session leader, whose environment gives the display; and a browser of the kid's.
        const fs::path apps = root_.path() / "apps";
        browserPath_ = (apps / "firefox" / "firefox").string();
        stage("/usr/bin/sleep", browserPath_);
        openUpTo(apps / "firefox", root_.path());
        test::ChildProcess::Options asKid;
        asKid.uid = kKid;
        asKid.gid = kKid;
        asKid.env = {{"DISPLAY", display}, {"XAUTHORITY", "/home/kid/.Xauthority"}};
        ASSERT_TRUE(leader_.start({"/usr/bin/sleep", "1000"}, asKid)) << leader_.error();
        ASSERT_TRUE(browser_.start({browserPath_, "1000"}, asKid)) << browser_.error();
        // logind: the kid's graphical session is the active one of seat0.
        logind_ = std::make_unique<test::FakeLogind>(bus_->address(), test::FakeSeat{.sessionId = "c7",
                                                                                     .uid = kKid,
                                                                                     .leader = leader_.pid(),
                                                                                     .userName = "kid",
                                                                                     .sessionClass = "user",
                                                                                     .type = "x11",
                                                                                     .state = "active"});
        ASSERT_TRUE(logind_->ok()) << logind_->error();

        // The lock program where the service looks for it, and a second copy that only posts.
        const char* binary = std::getenv("KAVLO_BINARY_DIR");
        ASSERT_TRUE(binary) << "KAVLO_BINARY_DIR is not set";
        const fs::path lock = root_.under(kLockApplication);
        stage(fs::path(binary) / (realLock() ? "apps/lock/Horalux" : "tests/standins/kavlo-lock-standin"), lock);
        stage(fs::path(binary) / "platform/libkavlo_platform.so.1", lock.parent_path() / "libkavlo_platform.so.1");
        openUpTo(lock.parent_path(), root_.path());
        poster_ = (apps / "poster" / "kavlo-lock-standin").string();
        stage(fs::path(binary) / "tests/standins/kavlo-lock-standin", poster_);
        stage(fs::path(binary) / "platform/libkavlo_platform.so.1", apps / "poster" / "libkavlo_platform.so.1");
        openUpTo(apps / "poster", root_.path());
        record_ = root_.path() / "lock-record.txt";
        { std::ofstream touch(record_); }
        fs::permissions(record_, fs::perms(0666));
        writeFile(lock.string() + ".conf",
                  "record=" + record_.string() + "\nconstant=" + kTokenConstant + "\ntrusted_uid=0\n");

        rest_ = std::make_unique<RestStandin>(test::signInRestOptions());
        rest_->addAccount({.email = kEmail, .password = kPassword, .uuid = "acct-1", .name = "Pat"});
        rest_->addChild(kEmail,
                        {.uuid = kChild,
                         .name = "Ada",
                         .age = Value(9),
                         .filterToken = "ft-ada",
                         .allowances = freetimes(3600),
                         .dashboardUrl = std::string("https://dashboard.kavlo.invalid/child/") + kDashboardToken,
                         .usageAnswer = Value(Dictionary{{"available_seconds", 3000}})});

        edm_ = std::make_unique<EdmStandin>(test::signInEdmOptions());

        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = rest_->start() && edm_->start(); }, &error)) << error;
        ASSERT_TRUE(started);
        rest_->setEnrolmentProfileURL(edm_->profileURL());
    }

    void TearDown() override {
        if (service_ && service_->running()) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
            EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
        }
        if (rest_) {
            EXPECT_EQ(rest_->rejectedCount(), 0) << rest_->lastRejection();
        }
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    fs::path runState() const { return root_.path() / "run-systemd"; }
    // The service's log files, oldest name first.
    std::string log() const {
        const fs::path folder = root_.under("/var/log/Kavlo");
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::string all;
        for (const auto& f : files) all += test::readFile(f);
        return all;
    }
    std::vector<LockRun> runs() const { return lockRuns(record_); }

    void start() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.env = test::serviceEnvironment({
            .root = root_.path(),
            .fixtures = fixtures(),
            .bus = bus_->address(),
            .filterHost = filterHost_,
            .restHost = "127.0.0.1:" + std::to_string(rest_->server().port()),
            .trustTestCA = true,
            .extra = {{"KAVLO_LOCK_TOKEN_CONSTANT", kTokenConstant},
                      // Handed to the lock with the constant: its control commands carry it.
                      {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
                      {"KAVLO_LOCK_BROWSERS", "org.mozilla.firefox," + browserPath_},
                      {"KAVLO_DRM_DIR", (root_.path() / "no-drm").string()},
                      {"KAVLO_TEST_CLOCK_SOCKET", kClockSocket},
                      {kServiceVariable, test::ServiceProcess::builtService().string()},
                      {kRunStateVariable, runState().string()}},
        });
        for (const auto& [name, value] : moreEnvironment_) options.env[name] = value;
        options.argv = {fs::read_symlink("/proc/self/exe").string()};
        service_ = std::make_unique<test::ServiceProcess>();
        clockOffset_ = 0;  // a new run's clock
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    // Moves the running service's clock forward: its timers due by then fire now. The service's
    // answer ("ok" and the seconds moved in all), or what went wrong.
    std::string advanceServiceClock(double seconds) {
        const std::string path = root_.under(kClockSocket).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return "socket path too long";
        std::memcpy(address.sun_path, path.c_str(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("socket: ") + std::strerror(errno);
        std::string answer;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            answer = std::string("connect: ") + std::strerror(errno);
        } else {
            const std::string line = std::string("advance ") + std::to_string(seconds) + "\n";
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
                answer = "send failed";
            char buffer[64];
            pollfd p{fd, POLLIN, 0};
            while (answer.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return answer.substr(0, answer.find('\n'));
    }
    ::testing::AssertionResult advanced(double seconds) {
        const std::string answer = advanceServiceClock(seconds);
        if (answer.rfind("ok ", 0) == 0) {
            clockOffset_ = std::atof(answer.c_str() + 3);
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the service's clock did not move: " << answer;
    }

    Reply command(Client& client, const std::string& name, const Dictionary& params) {
        return client.exchange(test::request(name, test::xmlBody(params)));
    }

    Value statusFor(Client& client, uid_t uid) {
        Reply r =
            command(client, "status", Dictionary{{"macuser", Value(Dictionary{{"uid", Value(std::to_string(uid))}})}});
        const Value* response = r.response();
        return response ? *response : Value();
    }

    // The account UUID the service gives the local account.
    std::string accountUUID(uid_t uid) const {
        LocalAccountsSources s;
        s.passwdFile = (fixtures() / "passwd").string();
        s.groupFile = (fixtures() / "group").string();
        s.loginDefs = (fixtures() / "login.defs").string();
        s.machineIdFile = (fixtures() / "machine-id").string();
        auto accounts = LocalAccounts::create(s)->accounts();
        if (accounts) {
            for (const auto& a : *accounts)
                if (a.uid == uid) return a.uuid;
        }
        return {};
    }

    std::string receivedPaths() const {
        std::string out;
        for (const auto& r : rest_->received()) out.append(r.apiPath).append(" ").append(r.answerCode).append("\n");
        return out;
    }

    // Signs in, registers this computer and maps the kid to the child profile.
    void signInAndMap() {
        start();
        ASSERT_FALSE(HasFatalFailure());
        auto control = test::connectControl(host_);
        ASSERT_TRUE(control->ok());
        ASSERT_EQ(control->exchange(test::bare("initialize")).status, 200);
        Reply login =
            command(*control, "login",
                    Dictionary{{"user", Value(Dictionary{{"email", Value(kEmail)}, {"passwd", Value(kPassword)}})}});
        ASSERT_EQ(login.status, 200) << login.body << log();
        const Value* user = login.response() ? login.response()->find("user") : nullptr;
        const std::string token = text(user ? user->find("token") : nullptr);
        ASSERT_TRUE(test::eventually(
            [&] {
                const Value status = statusFor(*control, kKid);
                const Value* sync = status.find("sync");
                const Value* login = sync ? sync->find("currentloginstatus") : nullptr;
                const Value* device = sync ? sync->find("currentdevicestatus") : nullptr;
                return login && device && login->asInteger() == 4 && device->asInteger() == 1;
            },
            std::chrono::seconds(60)))
            << log();
        // The allowances asked for at registration have been answered.
        ASSERT_TRUE(rest_->waitForRequests(1, std::chrono::seconds(60), "dashboard/summary")) << receivedPaths();
        Array mapping{Value(Dictionary{
            {"uid", Value(std::to_string(kKid))}, {"profileid", Value(kChild)}, {"uuid", Value(accountUUID(kKid))}})};
        Reply map =
            command(*control, "map",
                    Dictionary{{"user", Value(Dictionary{{"token", Value(token)}})}, {"mapping", Value(mapping)}});
        ASSERT_EQ(map.status, 200) << map.body;
    }

    // The first lock program the service started, once it is up and its browser held.
    LockRun waitForLock(std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(90)) {
        std::vector<LockRun> seen;
        EXPECT_TRUE(test::eventually(
            [&] {
                seen = runs();
                if (seen.size() < count) return false;
                const auto& told = seen[count - 1].told;
                const bool ready = std::any_of(told.begin(), told.end(), [](const Line& l) { return l[0] == "ready"; });
                return ready && stateOf(browser_.pid()) == 'T';
            },
            limit))
            << "lock programs started: " << seen.size() << ", browser state " << stateOf(browser_.pid()) << "\n"
            << log();
        return seen.size() >= count ? seen[count - 1] : LockRun{};
    }

    // Posts one notification from a process of `uid` (not one the service started), keeps it
    // until the service has logged what it made of it, and returns that process's pid.
    pid_t forge(uid_t uid, const std::string& name, const std::vector<std::string>& members) {
        test::ChildProcess::Options options;
        options.uid = uid;
        options.gid = uid;
        options.env = {{"KAVLO_DBUS_ADDRESS", bus_->address()}, {"KAVLO_LOCK_STANDIN_LINGER", "1"}};
        std::vector<std::string> argv = {poster_, "--post", name};
        argv.insert(argv.end(), members.begin(), members.end());
        test::ChildProcess poster;
        EXPECT_TRUE(poster.start(argv, options)) << poster.error();
        const std::string refused = "from pid " + std::to_string(poster.pid()) + " (uid " + std::to_string(uid) + ")";
        const bool seen =
            test::eventually([&] { return log().find(refused) != std::string::npos; }, std::chrono::seconds(30));
        poster.sendSignal(SIGTERM);
        const test::ChildResult result = poster.wait();
        EXPECT_TRUE(seen) << "no refusal of " << name << " " << refused << "; the poster: " << result.describe() << "\n"
                          << log();
        return poster.pid();
    }

    test::TestHost host_;
    SessionDisplay display_;
    test::TempRoot root_{test::TempRoot::Reach::everyone};
    std::unique_ptr<test::OwnBus> bus_;
    std::unique_ptr<test::FakeLogind> logind_;
    test::ChildProcess leader_;
    test::ChildProcess browser_;
    std::string browserPath_;
    std::string poster_;
    fs::path record_;
    std::unique_ptr<RestStandin> rest_;
    std::unique_ptr<EdmStandin> edm_;
    std::unique_ptr<test::ServiceProcess> service_;
    // The filter server's address, and further settings of the service's.
    std::string filterHost_ = "127.0.0.1:9";
    std::map<std::string, std::string> moreEnvironment_;
    // How far the running service's clock is ahead of the real one.
    double clockOffset_ = 0;
};

}  // namespace

// The child's free time of today is spent: the pass after the mapping starts the lock program as
// the child, with the launch arguments and the session's display, and holds the browser. A lock
// program killed from outside is started again the same way.
TEST_F(ScreenTimeServiceTest, SpentFreeTimeLocksAndAKilledLockProgramComesBack) {
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(0)));
    signInAndMap();
    ASSERT_FALSE(HasFatalFailure());

    const LockRun first = waitForLock();
    ASSERT_GT(first.pid, 0);
    EXPECT_EQ(first.uid, std::to_string(kKid));
    EXPECT_EQ(first.arguments, (std::vector<std::string>{"-u", "kid", "-i", "65534", "-d", "1440", "-t",
                                                         kDashboardToken, "-k", "daytime"}));
    const auto env = [&](const char* name) {
        auto it = first.environment.find(name);
        return it == first.environment.end() ? std::string("(unset)") : it->second;
    };
    EXPECT_EQ(env("DISPLAY"), ":7");
    EXPECT_EQ(env("USER"), "kid");
    EXPECT_EQ(env("KAVLO_DBUS_ADDRESS"), bus_->address());
    EXPECT_EQ(env("KAVLO_LOCK_TOKEN_CONSTANT"), "(unset)") << "a secret reached the lock program";
    EXPECT_EQ(stateOf(browser_.pid()), 'T');

    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    const LockRun second = waitForLock(2);
    EXPECT_NE(second.pid, first.pid);
    EXPECT_EQ(second.uid, first.uid);
    EXPECT_EQ(second.arguments, first.arguments);
    EXPECT_EQ(stateOf(browser_.pid()), 'T');
    // The lock control was there for every pass, the first one at start included.
    EXPECT_EQ(log().find("no lock program control"), std::string::npos) << log();
}

// The service restarts while the child is locked: the lock program it started stays on the
// screen, and the new run takes it over (its answer to the start-up "refresh", or the first
// lock) instead of starting a second one and ending the first at the next pass.
TEST_F(ScreenTimeServiceTest, ALockShownAcrossARestartOfTheServiceIsTakenOver) {
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(0)));
    signInAndMap();
    ASSERT_FALSE(HasFatalFailure());
    const LockRun lock = waitForLock();
    ASSERT_GT(lock.pid, 0);

    auto stopped = service_->stop();
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    ASSERT_NE(stateOf(lock.pid), 0) << "the lock program ended with the service";
    const std::size_t before = log().size();
    const auto passesSince = [&] {
        const std::string since = log().substr(before);
        std::size_t n = 0;
        for (std::size_t at = since.find("SCREENTIME: Locking for user kid"); at != std::string::npos;
             at = since.find("SCREENTIME: Locking for user kid", at + 1))
            ++n;
        return n;
    };
    start();
    ASSERT_FALSE(HasFatalFailure());

    // The new run's first lock: a second program, or the block told to the one it took over.
    const Line toldBlock{"updateblocker", "newduration=1440", "type=daytime", "accepted"};
    const auto toldTheBlock = [&] {
        const auto all = runs();
        return !all.empty() && std::find(all[0].told.begin(), all[0].told.end(), toldBlock) != all[0].told.end();
    };
    ASSERT_TRUE(test::eventually([&] { return runs().size() >= 2 || toldTheBlock(); }, std::chrono::seconds(120)))
        << log();
    // And the pass after it, a minute on, whose reconciliation leaves one lock program per user.
    const std::size_t passes = passesSince();
    ASSERT_TRUE(advanced(60));
    ASSERT_TRUE(test::eventually([&] { return passesSince() > passes; }, std::chrono::seconds(150))) << log();
    EXPECT_NE(log().find("took over the lock application of user kid (pid " + std::to_string(lock.pid) + ")"),
              std::string::npos)
        << log();
    EXPECT_NE(stateOf(lock.pid), 0) << "the lock program left running was ended";
    const auto after = runs();
    ASSERT_EQ(after.size(), 1u) << "a second lock program was started";
    EXPECT_TRUE(toldTheBlock()) << "the lock program taken over was not told the block";
    EXPECT_EQ(stateOf(browser_.pid()), 'T');
}

// Messages in the lock program's name from processes the service did not start: another uid
// with the right token, the kid's own uid from another pid (a termination notice naming the
// running lock program, a dashboard notice, a wrong token). Each is refused; the lock program
// keeps running, nothing is relaunched and the browser stays held.
TEST_F(ScreenTimeServiceTest, ForgedRepliesChangeNothingAndKillNothing) {
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(0)));
    signInAndMap();
    ASSERT_FALSE(HasFatalFailure());
    const LockRun lock = waitForLock();
    ASSERT_GT(lock.pid, 0);
    const std::string pid = std::to_string(lock.pid);
    const std::string rightToken = LockApplicationControl::token(pid, kTokenConstant, "kid");

    // Another account of the host's (the bus takes only known uids).
    const passwd* other = ::getpwnam("daemon");
    if (other && other->pw_uid != kKid && other->pw_uid != 0)
        forge(other->pw_uid, kHoraluxResponseNotification, {"PID=#" + pid, "UserName=kid", "Token=" + rightToken});
    forge(kKid, kHoraluxTerminationNotification,
          {"PID=#0", "UserName=kid", "Token=" + LockApplicationControl::token("0", kTokenConstant, "kid"),
           "OrigPID=#" + pid});
    forge(kKid, kDashboardUIDUpdateNotification, {"UID=65534"});
    forge(kKid, kHoraluxResponseNotification,
          {"PID=#" + pid, "UserName=kid", "Token=" + LockApplicationControl::token(pid, "guessed", "kid")});
    forge(0, kHoraluxResponseNotification, {"PID=#" + pid, "UserName=kid", "Token=" + rightToken});
    ASSERT_FALSE(HasFailure());

    EXPECT_NE(stateOf(lock.pid), 0) << "the lock program was killed";
    EXPECT_EQ(stateOf(browser_.pid()), 'T');
    const auto after = runs();
    EXPECT_EQ(after.size(), 1u) << "a lock program was started again";
}

// The child has time left and uses it; the usage goes to the server each minute. The first upload
// fails; the next carries its intervals again with the new ones, and the server's remaining time
// of 0 locks the child in the pass it forces. Once the server gives time again in its next reply,
// the lock ends and the browser goes on. No interval reaches the server twice in uploads it took,
// none overlaps another, and each one's seconds are its length.
TEST_F(ScreenTimeServiceTest, TheServersRemainingTimeLocksAndUnlocksAndEachIntervalIsSentOnce) {
    rest_->script(kUsagePath, {.answer = RestStandin::Answer::status, .httpStatus = 500, .times = 1});
    ASSERT_TRUE(rest_->updateChild(kChild, [](RestStandin::Child& c) {
        c.usageAnswer = Value(Dictionary{{"available_seconds", 0}});
    }));
    signInAndMap();
    ASSERT_FALSE(HasFatalFailure());

    // The first upload is a minute after the mapping, the second a minute after the first failed.
    ASSERT_TRUE(advanced(60));
    ASSERT_TRUE(rest_->waitForRequests(1, std::chrono::seconds(120), kUsagePath)) << receivedPaths();
    ASSERT_TRUE(test::eventually([&] { return log().find("SCREENTIME: usage upload failed") != std::string::npos; },
                                 std::chrono::seconds(120)))
        << log();
    ASSERT_TRUE(advanced(60));
    const LockRun lock = waitForLock(1, std::chrono::seconds(200));
    ASSERT_GT(lock.pid, 0);
    EXPECT_EQ(lock.arguments, (std::vector<std::string>{"-u", "kid", "-i", "65534", "-d", "1440", "-t", kDashboardToken,
                                                        "-k", "daytime"}));
    EXPECT_EQ(rest_->received(kUsagePath).size(), 2u) << "locked before the server said so";

    ASSERT_TRUE(rest_->updateChild(kChild, [](RestStandin::Child& c) {
        c.usageAnswer = Value(Dictionary{{"available_seconds", 1800}});
    }));
    // The next upload, a minute on, carries the new allowance.
    ASSERT_TRUE(advanced(60));
    EXPECT_TRUE(test::eventually([&] { return stateOf(lock.pid) == 0 && stateOf(browser_.pid()) == 'S'; },
                                 std::chrono::seconds(200)))
        << "lock " << stateOf(lock.pid) << ", browser " << stateOf(browser_.pid()) << "\n"
        << log();
    EXPECT_EQ(runs().size(), 1u) << "a lock program was started after the new allowance";

    using Interval = std::pair<std::int64_t, std::int64_t>;
    auto intervalsOf = [](const RestStandin::Received& r) {
        std::vector<Interval> out;
        const Value* usages = r.request.find("screentime_usages");
        if (!usages || !usages->asArray()) return out;
        for (const Value& u : *usages->asArray()) {
            const auto number = [&u](const char* key) {
                const Value* v = u.find(key);
                return v ? v->asInteger().value_or(-1) : -1;
            };
            EXPECT_EQ(number("used_seconds"), number("end_time") - number("start_time"));
            out.emplace_back(number("start_time"), number("end_time"));
        }
        return out;
    };
    const auto uploads = rest_->received(kUsagePath);
    ASSERT_GE(uploads.size(), 3u);
    const std::vector<Interval> failed = intervalsOf(uploads[0]);
    ASSERT_FALSE(failed.empty());
    // What failed is sent again, first thing.
    const std::vector<Interval> second = intervalsOf(uploads[1]);
    ASSERT_GT(second.size(), failed.size());
    EXPECT_TRUE(std::equal(failed.begin(), failed.end(), second.begin()));
    std::vector<Interval> taken;
    for (std::size_t i = 1; i < uploads.size(); ++i) {
        const auto intervals = intervalsOf(uploads[i]);
        EXPECT_FALSE(intervals.empty()) << "upload " << i << " sent nothing";
        taken.insert(taken.end(), intervals.begin(), intervals.end());
    }
    std::sort(taken.begin(), taken.end());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        // The interval the lock pass closes may be shorter than a second.
        EXPECT_LE(taken[i].first, taken[i].second);
        if (i > 0) {
            EXPECT_LE(taken[i - 1].second, taken[i].first) << "intervals sent twice or overlapping";
        }
    }
}

#ifdef KAVLO_TEST_HORALUX

namespace {

// The test's ear on the bus: the lock application's answers to "refresh".
class Answers {
public:
    explicit Answers(const std::string& bus) {
        DistributedNotificationCenter::Options options;
        options.busAddress = bus;
        options.reconnectSeconds = 0;
        center_ = std::make_shared<DistributedNotificationCenter>(options);
        token_ = center_->addObserver(kHoraluxResponseNotification, queue_, [this](const Notification& note) {
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.push_back(note);
        });
    }
    ~Answers() {
        center_->removeObserver(token_);
        queue_->sync([] {});
    }
    std::vector<Notification> heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

private:
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("horaluxAnswers");
    std::shared_ptr<DistributedNotificationCenter> center_;
    DistributedNotificationCenter::Token token_{};
    std::mutex mutex_;
    std::vector<Notification> notes_;
};

bool near(const lock::test::X11Client::Colour& c, int r, int g, int b) {
    return std::abs(c.red - r) <= 8 && std::abs(c.green - g) <= 8 && std::abs(c.blue - b) <= 8;
}

// Today's summary with a family-time pause of the parent's running until `endUnix`.
Value familyPause(std::int64_t endUnix) {
    return Value(Array{Value(
        Dictionary{{"managed_user", Dictionary{{"uuid", kChild}}},
                   {"screentime_usage_summary", Dictionary{{"freetime_usage", Dictionary{{"remaining_freetime", 0}}}}},
                   {"screentime_pause", Dictionary{{"end_time", endUnix}, {"override_type", 1}}},
                   {"freetime_override", Value()}})});
}

class ScreenTimeHoraluxTest : public ScreenTimeServiceTest {
protected:
    bool realLock() const override { return true; }
    void TearDown() override {
        ScreenTimeServiceTest::TearDown();
        // The lock outlives the service by design; it does not outlive the test.
        if (horalux_ > 0 && stateOf(horalux_) != 0) ::kill(horalux_, SIGKILL);
    }
    // The pid the service logged for the kid's lock application.
    pid_t startedLock() {
        const std::string said = "started the lock application for user kid (pid ";
        pid_t pid = 0;
        EXPECT_TRUE(test::eventually(
            [&] {
                const std::string all = log();
                const auto at = all.find(said);
                if (at == std::string::npos) return false;
                pid = static_cast<pid_t>(std::atol(all.c_str() + at + said.size()));
                return pid > 0;
            },
            std::chrono::seconds(120)))
            << log();
        horalux_ = pid;
        return pid;
    }
    static uid_t realUidOf(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
        return static_cast<uid_t>(-1);
    }
    std::vector<lock::test::TopLevel> lockWindows() {
        lock::test::X11Client x(display_.display());
        std::vector<lock::test::TopLevel> out;
        for (const auto& t : x.viewableTopLevels())
            if (t.wmClass.find("Horalux") != std::string::npos) out.push_back(t);
        return out;
    }
    // The top of the lock's background, in the look of a kind.
    bool shows(int r, int g, int b) {
        lock::test::X11Client x(display_.display());
        return near(x.pixel(4, 2), r, g, b);
    }
    // A picture of the child's screen under screenshots/Horalux/, as another X client sees it.
    void shot(const std::string& name) {
        const char* dir = std::getenv("KAVLO_BINARY_DIR");
        const fs::path folder = fs::path(dir ? dir : ".") / "screenshots" / "Horalux";
        fs::create_directories(folder);
        EXPECT_TRUE(lock::test::saveScreenPicture(display_.display(), (folder / (name + ".png")).string())) << name;
    }
    test::ChildResult xdotool(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"env", "DISPLAY=" + display_.display(), "xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::ChildProcess::run(argv);
    }

    // "syncnow": the service signs in again and reads the allowances anew. It refuses while its
    // last sign-in is under half a minute old on its clock, which moves on by that much first;
    // asked again until it takes it.
    bool syncTaken() {
        EXPECT_TRUE(advanced(30));
        auto next = std::chrono::steady_clock::now();
        return test::eventually(
            [&] {
                if (std::chrono::steady_clock::now() < next) return false;
                next = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                auto control = test::connectControl(host_);
                if (!control->ok() || control->exchange(test::bare("initialize")).status != 200) return false;
                return command(*control, "syncnow", Dictionary{}).status == 200;
            },
            std::chrono::seconds(120));
    }

    pid_t horalux_ = 0;
};

}  // namespace

// The real lock application, started by the whole service for a child at the console with no
// time left: it runs as the child and covers the child's screen, answers the restarted service's
// "refresh" (and is taken over), changes its look when the service tells it of a family-time
// pause, carries the child's grace-time request to the maker's server, and goes when the block
// ends, the child's browser running again.
TEST_F(ScreenTimeHoraluxTest, TheRealLockShowsAnswersTheServiceAndEndsWithTheBlock) {
    if (test::findProgram("xdotool").empty()) KAVLO_SKIP_MISSING() << "needs xdotool (scripts/deps installs it)";
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(0)));
    signInAndMap();
    ASSERT_FALSE(HasFatalFailure());

    const pid_t pid = startedLock();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(realUidOf(pid), kKid);
    ASSERT_TRUE(test::eventually([&] {
        auto windows = lockWindows();
        return windows.size() == 1 && windows[0].geometry == lock::test::Rect{0, 0, 1280, 800};
    })) << log();
    lock::test::X11Client other(display_.display());
    EXPECT_TRUE(test::eventually([&] { return !other.canGrabKeyboard(); }));
    EXPECT_TRUE(test::eventually([&] { return stateOf(browser_.pid()) == 'T'; }));
    // The day-time look: no kind given but "daytime".
    EXPECT_TRUE(test::eventually([&] { return shows(52, 150, 154); }));
    shot("service-lock-daytime");

    // The service restarts: its "refresh" is answered by the lock, which it takes over.
    Answers answers(bus_->address());
    auto stopped = service_->stop();
    EXPECT_TRUE(stopped.succeeded()) << stopped.describe();
    ASSERT_NE(stateOf(pid), 0) << "the lock ended with the service";
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string token = LockApplicationControl::token(std::to_string(pid), kTokenConstant, "kid");
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& note : answers.heard()) {
                const Dictionary* info = note.userInfo.asDictionary();
                if (note.senderPid == pid && info && info->count("Token") && info->at("Token").asString() &&
                    *info->at("Token").asString() == token)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(90)))
        << log();
    ASSERT_TRUE(test::eventually(
        [&] {
            return log().find("took over the lock application of user kid (pid " + std::to_string(pid) + ")") !=
                   std::string::npos;
        },
        std::chrono::seconds(120)))
        << log();

    // The parent starts family time: the service tells the lock ("updateblocker"), whose look
    // changes to family time.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t toMidnight = 86400 - now % 86400;
    // Short, so that the block ends by itself later in the test (the pause, not the allowance,
    // holds it); within today, as the service reads it as a minute of the day.
    const std::int64_t end = now + std::clamp<std::int64_t>(toMidnight - 60, 60, 150);
    const std::size_t summaries = rest_->received("dashboard/summary").size();
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, familyPause(end)));
    EXPECT_TRUE(syncTaken());
    ASSERT_TRUE(rest_->waitForRequests(summaries + 1, std::chrono::seconds(150), "dashboard/summary"))
        << receivedPaths();
    // The pass after the new summary, a minute on.
    EXPECT_TRUE(advanced(60));
    EXPECT_TRUE(test::eventually([&] { return shows(250, 236, 214); }, std::chrono::seconds(150))) << log();
    shot("service-lock-familytime");
    EXPECT_EQ(stateOf(pid) != 0, true) << "the lock was started again for the new kind";

    // The child asks for grace time from the lock: the keyboard reaches its first button, the
    // pop-up's Send is clicked; the request goes through the service to the maker's server.
    ASSERT_TRUE(xdotool({"key", "Tab", "space"}).succeeded());
    lock::test::X11Client screen(display_.display());
    // The pop-up: white at its centre.
    ASSERT_TRUE(test::eventually([&] { return near(screen.pixel(640, 400 - 150), 255, 255, 255); }));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "may I finish my homework"}).succeeded());
    ASSERT_TRUE(xdotool({"mousemove", "731", "520", "click", "1"}).succeeded());
    const bool asked = test::eventually([&] { return !rest_->graceTimeRequests().empty(); }, std::chrono::seconds(60));
    shot("service-lock-grace-time-sent");
    ASSERT_TRUE(asked) << receivedPaths() << log();
    ASSERT_TRUE(test::eventually([&] { return !rest_->graceTimeRequests().empty(); }, std::chrono::seconds(60)))
        << receivedPaths() << log();
    EXPECT_NE(PropertyList::toXML(rest_->graceTimeRequests().front()).find("homework"), std::string::npos)
        << PropertyList::toXML(rest_->graceTimeRequests().front());

    // The block ends (the pause is over and the server gives time again): the service ends the
    // lock, and the child's browser runs again.
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(1800)));
    ASSERT_TRUE(rest_->updateChild(kChild, [](RestStandin::Child& c) {
        c.usageAnswer = Value(Dictionary{{"available_seconds", 1800}});
    }));
    const std::size_t summariesBefore = rest_->received("dashboard/summary").size();
    EXPECT_TRUE(syncTaken());
    ASSERT_TRUE(rest_->waitForRequests(summariesBefore + 1, std::chrono::seconds(150), "dashboard/summary"))
        << receivedPaths();
    // The service's clock past the pause's end, and on to its next pass.
    const auto realNow =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double untilEnd = static_cast<double>(end - realNow) - clockOffset_;
    EXPECT_TRUE(advanced(std::max(untilEnd, 0.0) + 60));
    EXPECT_TRUE(test::eventually([&] { return stateOf(pid) == 0 && stateOf(browser_.pid()) == 'S'; },
                                 std::chrono::seconds(300)))
        << "lock " << stateOf(pid) << ", browser " << stateOf(browser_.pid()) << "\n"
        << log();
    // Its windows go once the X server has seen its connection close.
    EXPECT_TRUE(test::eventually([&] { return lockWindows().empty(); }));
}

// The child at the console asks for the dashboard from the notifier: the service starts the lock
// application as the child, in dashboard-only mode (no end, the dashboard's token).
TEST_F(ScreenTimeHoraluxTest, OpenMyDashboardInTheNotifierStartsTheDashboardOnlyLock) {
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(1800)));
    signInAndMap();
    ASSERT_FALSE(HasFatalFailure());

    apps::qttest::XvfbDisplay notifierDisplay;
    ASSERT_TRUE(notifierDisplay.start()) << notifierDisplay.error();
    const char* binary = std::getenv("KAVLO_BINARY_DIR");
    apps::qttest::AppDriver notifier;
    ASSERT_TRUE(notifier.start((fs::path(binary) / "apps/notifier/KavloNotifier").string(), notifierDisplay,
                               {{"KAVLO_CONTROL_HOST", "127.0.0.1"},
                                {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
                                {"KAVLO_DBUS_ADDRESS", bus_->address()},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string()},
                                {"KAVLO_APPS_ENV", (root_.path() / "no-apps.env").string()},
                                {"ASAN_OPTIONS", "detect_leaks=0"}},
                               &host_, kKid, {"--popover"}))
        << notifier.error();
    ASSERT_TRUE(test::eventually([&] {
        const std::string screen = notifier.screen();
        return !screen.empty() && screen != "closed";
    })) << notifier.output();
    ASSERT_TRUE(notifier.ok("click dashboardButton")) << notifier.output();
    ASSERT_TRUE(notifier.waitForScreen("ContainerDashboardViewController")) << notifier.screen() << notifier.output();
    ASSERT_TRUE(notifier.ok("click openMyDashboardButton"));

    const pid_t pid = startedLock();
    ASSERT_GT(pid, 0) << notifier.output();
    EXPECT_EQ(realUidOf(pid), kKid);
    // The service logs the start once the exec is under way; the new program's arguments show
    // only once the kernel has set them up, a moment later.
    std::vector<std::string> argv;
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        argv.clear();
        for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
        return !argv.empty();
    }));
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"-u", "kid", "-i", "65534", "-t", kDashboardToken}));
}

namespace {

// The dashboard as the lock's defaults name it, with the token the maker's server gives when the
// child opens it (the lock's launch named an older one).
constexpr const char* kDashboardSite = "https://dashboard.kavlo.invalid";
constexpr const char* kNewDashboardToken = "dash-ada-8";
constexpr const char* kDashboardPage = "https://dashboard.kavlo.invalid/child-app/dashboard/dash-ada-8";
// Where the dashboard's name leads in the service's namespace: routed, but nothing listens there,
// so only the service's redirection can answer it.
constexpr const char* kDashboardAddress = "203.0.113.30";
// The page's background, looked for on the child's screen.
constexpr int kPageRed = 26, kPageGreen = 140, kPageBlue = 92;

// The lock application with the filter server behind the service: the child's traffic, the lock's
// own included, is redirected, intercepted and filtered. The dashboard's host lies outside the
// service's own domain here, so the service intercepts it as any site of the child's (no tunnel
// to the maker's server) and the lock's web engine must trust the service's root the way a
// browser of the child's does: from the NSS database in the child's home that the service's
// browser-trust step fills.
class ScreenTimeHoraluxDashboardTest : public ScreenTimeHoraluxTest {
protected:
    void SetUp() override {
        ScreenTimeHoraluxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (test::findProgram("certutil").empty()) KAVLO_SKIP_MISSING() << "needs certutil (libnss3-tools)";

        // The kid's home as the service's account files give it, below the root; no browser
        // database in it yet (the service makes the one the lock's web engine reads).
        home_ = root_.under("/home/kid");
        nssdb_ = home_ / ".pki" / "nssdb";
        fs::create_directories(home_);
        ASSERT_EQ(::chown(home_.c_str(), kKid, kKid), 0);
        fs::permissions(home_, fs::perms(0700));
        openUpTo(home_.parent_path(), root_.path());

        // The lock program the service starts opens its test hook, through which the test reads
        // what the dashboard's view shows; the same program, under another name in its folder.
        const fs::path lock = root_.under(kLockApplication);
        const fs::path program = lock.parent_path() / "Horalux-program";
        fs::rename(lock, program);
        const fs::path hooks = root_.path() / "hook";
        fs::create_directories(hooks);
        ASSERT_EQ(::chown(hooks.c_str(), kKid, kKid), 0);
        hookSocket_ = (hooks / "lock.sock").string();
        writeFile(lock, std::string("#!/bin/sh\nKAVLO_APP_TEST_SOCKET='") + hookSocket_ + "' exec '" +
                            program.string() + "' \"$@\"\n");
        fs::permissions(lock, fs::perms(0755));

        writeFile(root_.path() / "hosts",
                  std::string("127.0.0.1 localhost\n") + kDashboardAddress + " dashboard.kavlo.invalid\n");
        fs::permissions(root_.path() / "hosts", fs::perms(0644));

        FilterStandin::Options options;
        options.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        options.proofConstant = test::serviceSecrets().at("KAVLO_FILTER_PROOF_CONSTANT");
        options.commandPseudoHost = "command.kavlo.invalid";
        options.tokens = {"ft-ada"};
        filter_ = std::make_unique<FilterStandin>(options);
        filter_->setDeviceIdentifierSource([rest = rest_.get()] {
            std::vector<std::string> ids;
            for (const auto& d : rest->devices()) ids.push_back(d.uuid);
            return ids;
        });
        // The page paints, then asks for one more address of its own origin: only a page the
        // view shows and runs does that.
        filter_->setPage(
            std::string(kDashboardSite) + "/child-app/dashboard/",
            FilterStandin::PageScript(FilterStandin::PageMode::kPage,
                                      "<html><head><title>Ada's dashboard</title></head>"
                                      "<body style='margin:0;background:rgb(" +
                                          std::to_string(kPageRed) + "," + std::to_string(kPageGreen) + "," +
                                          std::to_string(kPageBlue) +
                                          ");color:white;font-family:sans-serif'>"
                                          "<div style='padding:60px'><h1>Ada's dashboard</h1>"
                                          "<p style='font-size:24px'>Screen time left today: 0 min</p>"
                                          "<p style='font-size:24px'>Grace time asked for: none</p></div>"
                                          "<script>requestAnimationFrame(function(){ requestAnimationFrame(function(){"
                                          " fetch('painted'); }); });</script></body></html>"));
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = filter_->start(); }, &error)) << error;
        ASSERT_TRUE(started);
        filterHost_ = filter_->hostPort();
        moreEnvironment_ = {{"KAVLO_SERVICE_DOMAIN", "api.kavlo.invalid"},
                            {kHostsVariable, (root_.path() / "hosts").string()}};
    }
    void TearDown() override {
        ScreenTimeHoraluxTest::TearDown();
        for (pid_t pid : webEngine_)
            if (stateOf(pid) != 0) ::kill(pid, SIGKILL);
    }

    static pid_t parentOf(pid_t pid) {
        std::ifstream in(std::string("/proc/") + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
        return 0;
    }
    // The web-engine processes (by their program's name) that `lock` started, directly or not.
    static std::set<pid_t> webEngineProcessesOf(pid_t lock) {
        std::set<pid_t> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() ||
                !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
                continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            std::error_code linkError;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
            if (linkError || exe.filename().string().rfind("QtWebEngineProcess", 0) != 0) continue;
            for (pid_t up = parentOf(pid); up > 1; up = parentOf(up)) {
                if (up != lock) continue;
                out.insert(pid);
                break;
            }
        }
        return out;
    }
    std::vector<std::string> pagesAsked() const {
        std::vector<std::string> out;
        for (const auto& r : filter_->pageRequests()) out.push_back(r.address + " (" + r.token + ")");
        return out;
    }
    bool asked(const std::string& address) const {
        for (const auto& r : filter_->pageRequests())
            if (r.address == address && r.token == "ft-ada") return true;
        return false;
    }

    // What the lock's dashboard view shows: its address, title and text.
    QJsonObject shownPage() {
        if (!hook_.connect(hookSocket_)) return {};
        const std::string answer = hook_.command("page");
        hook_.close();
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
    }

    fs::path home_;
    fs::path nssdb_;
    std::string hookSocket_;
    apps::qttest::HookConnection hook_;
    std::unique_ptr<FilterStandin> filter_;
    std::set<pid_t> webEngine_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// The child opens the dashboard from the lock: the lock asks the service for its address over
// the control port, and the page's request goes as the child's traffic goes (redirected by the
// packet filter, its TLS ended by the service with a certificate of the service's root, the page
// fetched through the filter server with the child's filter token). The view shows the page. The
// block then ends with the dashboard open: the service ends the lock, its web engine goes with it,
// and the child's browser runs again.
TEST_F(ScreenTimeHoraluxDashboardTest, TheDashboardComesThroughTheServicesInterceptionAndGoesWithTheBlock) {
    if (test::findProgram("xdotool").empty()) KAVLO_SKIP_MISSING() << "needs xdotool (scripts/deps installs it)";
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(0)));
    signInAndMap();
    ASSERT_FALSE(HasFatalFailure());

    const pid_t pid = startedLock();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(realUidOf(pid), kKid);
    ASSERT_TRUE(test::eventually([&] { return lockWindows().size() == 1; })) << log();
    EXPECT_TRUE(test::eventually([&] { return stateOf(browser_.pid()) == 'T'; }));
    // The lock's HOME is the home the service served.
    std::ifstream environ(std::string("/proc/") + std::to_string(pid) + "/environ");
    std::set<std::string> env;
    for (std::string entry; std::getline(environ, entry, '\0');) env.insert(entry);
    EXPECT_EQ(env.count(std::string("HOME=") + home_.string()), 1u)
        << "the lock's home is not the one the service served";

    // The service's browser-trust step has made the kid's database with its root in it, and the
    // packet filter redirects the kid.
    std::string listing;
    ASSERT_TRUE(test::eventually(
        [&] {
            listing = test::ChildProcess::run({"certutil", "-L", "-d", std::string("sql:") + nssdb_.string()}).out;
            return listing.find(FirefoxCertificate::kNicknamePrefix) != std::string::npos;
        },
        std::chrono::seconds(120)))
        << listing << log();
    ASSERT_TRUE(test::eventually(
        [&] {
            auto r = host_.run({"nft", "list", "table", "inet", "kavlo"});
            return r.succeeded() && r.out.find(std::string("skuid ") + std::to_string(kKid) + " ") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << log();

    // The server's address for the dashboard changes: the lock asks the service when the child
    // opens it, and the service asks the server.
    ASSERT_TRUE(rest_->updateChild(kChild, [](RestStandin::Child& c) {
        c.dashboardUrl = std::string("https://dashboard.kavlo.invalid/child/") + kNewDashboardToken;
    }));
    const std::size_t addressesAsked = rest_->received("child/web-url").size();
    // "Go to Dashboard", the lock's second button, from the keyboard.
    ASSERT_TRUE(xdotool({"key", "Tab", "Tab", "space"}).succeeded());
    ASSERT_TRUE(test::eventually([&] { return asked(kDashboardPage); }, std::chrono::seconds(120)))
        << joined(pagesAsked()) << filter_->lastRejection() << "\n"
        << log();
    ASSERT_TRUE(test::eventually([&] { return asked(std::string(kDashboardSite) + "/child-app/dashboard/painted"); },
                                 std::chrono::seconds(60)))
        << joined(pagesAsked()) << log();
    EXPECT_GT(rest_->received("child/web-url").size(), addressesAsked) << receivedPaths();
    // What another X client sees: the page below the lock's navigation bar.
    lock::test::X11Client screen(display_.display());
    EXPECT_TRUE(test::eventually([&] { return near(screen.pixel(640, 600), kPageRed, kPageGreen, kPageBlue); }))
        << "the page is not on the screen";
    EXPECT_TRUE(near(screen.pixel(4, 2), 49, 136, 244)) << "no navigation bar over the page";
    QJsonObject shown;
    EXPECT_TRUE(test::eventually([&] {
        shown = shownPage();
        return shown.value("text").toString().contains("Screen time left today: 0 min");
    })) << QJsonDocument(shown).toJson().toStdString();
    EXPECT_EQ(shown.value("url").toString().toStdString(), kDashboardPage);
    EXPECT_EQ(shown.value("title").toString().toStdString(), "Ada's dashboard");
    shot("service-lock-dashboard");
    webEngine_ = webEngineProcessesOf(pid);
    EXPECT_FALSE(webEngine_.empty()) << "no web-engine process of the lock's";
    for (pid_t helper : webEngine_) EXPECT_EQ(realUidOf(helper), kKid) << "a web-engine process not the kid's";

    // The block ends with the dashboard open.
    ASSERT_TRUE(rest_->setDashboardSummary(kEmail, remaining(1800)));
    ASSERT_TRUE(rest_->updateChild(kChild, [](RestStandin::Child& c) {
        c.usageAnswer = Value(Dictionary{{"available_seconds", 1800}});
    }));
    const std::size_t summaries = rest_->received("dashboard/summary").size();
    EXPECT_TRUE(syncTaken());
    ASSERT_TRUE(rest_->waitForRequests(summaries + 1, std::chrono::seconds(150), "dashboard/summary"))
        << receivedPaths();
    // The pass after the new summary, a minute on.
    EXPECT_TRUE(advanced(60));
    EXPECT_TRUE(test::eventually([&] { return stateOf(pid) == 0 && stateOf(browser_.pid()) == 'S'; },
                                 std::chrono::seconds(300)))
        << "lock " << stateOf(pid) << ", browser " << stateOf(browser_.pid()) << "\n"
        << log();
    const auto outlived = [&] {
        return std::count_if(webEngine_.begin(), webEngine_.end(), [](pid_t p) { return stateOf(p) != 0; });
    };
    EXPECT_TRUE(test::eventually([&] { return outlived() == 0; }))
        << outlived() << " web-engine processes outlived the lock";
    EXPECT_TRUE(test::eventually([&] { return lockWindows().empty(); }));
}

#endif  // KAVLO_TEST_HORALUX
