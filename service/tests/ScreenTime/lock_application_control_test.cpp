// The lock application's control against the stand-in lock program, real child processes and
// the run's private bus: launch arguments, user and display environment; updates; relaunch;
// browsers stopped and continued; replies taken only from the process the service started.
// As root the lock program and the browser run as another uid (nobody).

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/process/FoundProcess.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessTable.h"
#include "service/KavloService/ScreenTime/LockApplicationControl.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessState.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using test::eventually;

constexpr const char* kConstant = "K9lockCST";
constexpr const char* kNotTheConstant = "WRONGcnst";
constexpr const char* kHashPlaceholder = "uihash-for-tests";

using Line = std::vector<std::string>;

std::vector<Line> readLines(const fs::path& file) {
    std::vector<Line> out;
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
        Line fields;
        std::stringstream s(text);
        for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
        out.push_back(fields);
    }
    return out;
}

// The kernel's state letter of a process ('T' when stopped), or 0 when it is gone or a zombie.
char stateOf(pid_t pid) {
    char state = test::procState(pid);
    return state == 'Z' || state == 'X' ? 0 : state;
}

// Hard link where the file system allows it (the platform library is large), else a copy.
void stage(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(fs::canonical(from), to, ec);
    if (ec) fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
}

// A child of the test, held until the object goes.
class Child {
public:
    Child(ProcessOptions options) {
        process_ = Process::start(std::move(options), nullptr, [state = state_](ProcessResult r) {
            state->signal = r.terminationSignal;
            state->done = true;
        });
    }
    ~Child() {
        if (process_) process_->signal(SIGKILL);
        eventually([&] { return state_->done.load(); });
    }
    pid_t pid() const { return process_->pid(); }
    bool ended() const { return state_->done; }
    int endSignal() const { return state_->signal; }

private:
    struct State {
        std::atomic<bool> done{false};
        std::atomic<int> signal{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Process> process_;
};

class LockApplicationControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binary = std::getenv("KAVLO_BINARY_DIR");
        ASSERT_TRUE(binary) << "KAVLO_BINARY_DIR is not set";
        root_ = std::make_unique<test::TempRoot>(test::TempRoot::Reach::everyone);
        // A bus of this test's own: lock programs of other tests answer every "refresh".
        busDir_ = root_->path() / "bus";
        if (!busCommand("start")) KAVLO_SKIP_MISSING() << "needs dbus-daemon for a private bus";
        bus_ = test::readFile(busDir_ / "address");
        while (!bus_.empty() && (bus_.back() == '\n' || bus_.back() == '\r')) bus_.pop_back();
        ASSERT_FALSE(bus_.empty());
        uid_ = ::geteuid() == 0 ? 65534 : ::geteuid();
        passwd* pw = ::getpwuid(uid_);
        user_ = pw ? pw->pw_name : "lockuser";

        fs::path macos = root_->under("/Library/Kavlo/Service/Horalux.app/Contents/MacOS");
        fs::create_directories(macos);
        for (fs::path p = macos; p != root_->path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
        executable_ = (macos / "Horalux").string();
        stage(fs::path(binary) / "tests/standins/kavlo-lock-standin", executable_);
        stage(fs::path(binary) / "platform/libkavlo_platform.so.1", macos / "libkavlo_platform.so.1");
        record_ = root_->path() / "record.txt";
        { std::ofstream touch(record_); }
        fs::permissions(record_, fs::perms(0666));
        writeConfig("normal");

        fs::create_directories(root_->path() / "apps");
        fs::permissions(root_->path() / "apps", fs::perms(0755));
        browserPath_ = (root_->path() / "apps/fakebrowser").string();
        stage("/usr/bin/sleep", browserPath_);

        // The session leader: its environment is what the display is read from, hostile parts
        // and all.
        ProcessOptions leader;
        leader.program = "/usr/bin/sleep";
        leader.arguments = {"1000"};
        leader.environment = std::map<std::string, std::string>{
            {"DISPLAY", ":42"},
            {"WAYLAND_DISPLAY", "wayland-7"},
            {"XAUTHORITY", "/home/someone/.Xauthority"},
            {"XDG_RUNTIME_DIR", "/run/user/4242"},
            {"LD_PRELOAD", "/tmp/evil.so"},
            {"EVIL", "$(reboot)"},
        };
        leader_ = std::make_unique<Child>(leader);

        queue_ = DispatchQueue::create("screenTimeQueue");
        center_ = std::make_shared<DistributedNotificationCenter>(bus_);
        ASSERT_TRUE(center_->isConnected());
        control_ = makeControl();
    }

    // A control as the service makes it at its start.
    std::shared_ptr<LockApplicationControl> makeControl(
        LockLaunchForm form = LockLaunchForm::named,
        std::function<std::optional<gid_t>(uid_t)> primaryGroup = nullptr) {
        LockApplicationSettings settings;
        settings.form = form;
        settings.executable = executable_;
        settings.tokenConstant = kConstant;
        settings.uiHashPlaceholder = kHashPlaceholder;
        settings.browsers = {browserPath_};
        settings.busAddress = bus_;
        LockApplicationControl::Dependencies deps;
        deps.queue = queue_;
        deps.notifications = center_;
        pid_t leaderPid = leader_->pid();
        deps.sessionLeader = [leaderPid](uid_t) { return std::optional<pid_t>(leaderPid); };
        deps.requestPass = [passes = passes_] { ++*passes; };
        deps.homeOf = homeOf_;
        deps.primaryGroup = std::move(primaryGroup);
        return LockApplicationControl::create(settings, deps);
    }

    // The service restarts: the control goes without ending its lock program, a new one comes.
    void restart() {
        queue_->sync([&] { control_.reset(); });
        control_ = makeControl();
    }

    std::size_t launchedCount() const {
        std::size_t n = 0;
        for (const auto& line : readLines(record_))
            if (!line.empty() && line[0] == "started") ++n;
        return n;
    }

    void TearDown() override {
        if (control_) {
            queue_->sync([&] {
                control_->stop(user_, uid_);
                control_.reset();
            });
        }
        if (queue_) queue_->shutdown();
        center_.reset();
        if (!busDir_.empty()) busCommand("stop");
    }

    bool busCommand(const std::string& command) {
        ProcessOptions o;
        o.program = (test::sourceDir() / "tests/support/dbus-fixture.sh").string();
        o.arguments = {command, busDir_.string()};
        o.timeoutSeconds = 60;
        return Process::runSync(o).succeeded();
    }

    void writeConfig(const std::string& mode) {
        std::ofstream conf(executable_ + ".conf");
        // Not the constant: the lock program signs with the one handed over at its launch.
        conf << "record=" << record_.string() << "\nconstant=" << kNotTheConstant << "\nmode=" << mode
             << "\ntrusted_uid=" << ::geteuid() << "\n";
    }

    // Runs `f` on the screen-time queue, where every operation of the control belongs.
    template <class F>
    auto on(F f) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            queue_->sync([&] { f(); });
        } else {
            R out{};
            queue_->sync([&] { out = f(); });
            return out;
        }
    }

    ProcessOptions asLockUser(std::string program, std::vector<std::string> arguments) const {
        ProcessOptions o;
        o.program = std::move(program);
        o.arguments = std::move(arguments);
        o.environment = std::map<std::string, std::string>{{"KAVLO_DBUS_ADDRESS", bus_}, {"PATH", "/usr/bin:/bin"}};
        if (uid_ != ::geteuid()) o.uid = uid_;
        o.workingDirectory = "/";
        return o;
    }

    LockRequest lock(std::optional<std::string> kind, std::int64_t end, std::optional<std::string> token = {}) const {
        return LockRequest{user_, uid_, std::move(kind), end, std::move(token), std::nullopt};
    }

    // Starts (or updates) on the queue and returns the recorded pid.
    pid_t startLock(const LockRequest& request, bool force = false) {
        return on([&] {
            control_->start(request, force);
            return control_->pidFor(user_).value_or(-1);
        });
    }

    // The record lines of one lock process, from its "started" line on.
    std::vector<Line> linesOf(pid_t pid) const {
        std::vector<Line> out;
        bool mine = false;
        for (auto& line : readLines(record_)) {
            if (line.size() >= 2 && line[0] == "started") mine = line[1] == "pid=" + std::to_string(pid);
            if (mine) out.push_back(line);
        }
        return out;
    }
    bool hasLine(pid_t pid, const Line& wanted) const {
        for (const auto& line : linesOf(pid))
            if (line == wanted) return true;
        return false;
    }
    bool waitForLine(pid_t pid, const Line& wanted) const {
        return eventually([&] { return hasLine(pid, wanted); });
    }
    bool waitReady(pid_t pid) const { return waitForLine(pid, {"ready", "bus"}); }

    // Signals a lock program of this test through a pidfd, never a process that took over its pid.
    bool signalLock(pid_t pid, int sig) const {
        auto info = ProcessTable().lookup(pid);
        if (!info) return false;
        auto found = FoundProcess::open(pid, info->startTime, executable_);
        return found && !found->signal(sig);
    }

    // Replies refused so far, then the queue drained, so what they would have changed shows.
    void waitRefused(int atLeast) {
        ASSERT_TRUE(eventually([&] { return control_->repliesRefused() >= atLeast; }));
        on([] {});
    }

    // Another process of the lock program's user posts; it stays on the bus until it goes.
    std::unique_ptr<Child> post(const std::string& name, const std::vector<std::string>& pairs) {
        std::vector<std::string> args = {"--post", name};
        args.insert(args.end(), pairs.begin(), pairs.end());
        auto options = asLockUser(executable_, args);
        (*options.environment)["KAVLO_LOCK_STANDIN_LINGER"] = "1";
        return std::make_unique<Child>(options);
    }

    std::unique_ptr<test::TempRoot> root_;
    fs::path busDir_;
    std::string bus_;
    uid_t uid_ = 0;
    std::string user_;
    std::string executable_;
    std::string browserPath_;
    fs::path record_;
    std::unique_ptr<Child> leader_;
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::shared_ptr<std::atomic<int>> passes_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<LockApplicationControl> control_;
    std::function<std::optional<std::string>(uid_t)> homeOf_;
};

TEST(LockToken, IsTheUpperCaseMD5OfTheThreePartsJoinedWithUnderscores) {
    EXPECT_EQ(LockApplicationControl::token("812", kConstant, "anna"), "A5012EB772837EDC753E2D9220F50841");
    EXPECT_EQ(LockApplicationControl::token("anna", kConstant, "420"), "C5F4F3D5B294066E9B3B331E2F33D6B1");
}

TEST(LockApplicationSettings, ComeFromTheDeploymentWithTheExecutableBelowTheRoot) {
    test::TempRoot root;
    auto s = LockApplicationSettings::fromDeployment(Deployment({{"KAVLO_ROOT", root.path().string()},
                                                                 {"KAVLO_LOCK_TOKEN_CONSTANT", kConstant},
                                                                 {"KAVLO_UI_HASH_PLACEHOLDER", kHashPlaceholder},
                                                                 {"KAVLO_LOCK_BROWSERS", "org.mozilla.firefox,,x"}}));
    EXPECT_EQ(s.executable,
              fs::canonical(root.path()).string() + "/Library/Kavlo/Service/Horalux.app/Contents/MacOS/Horalux");
    EXPECT_EQ(s.tokenConstant, std::optional<std::string>(kConstant));
    EXPECT_EQ(s.uiHashPlaceholder, std::optional<std::string>(kHashPlaceholder));
    EXPECT_EQ(s.browsers, (std::vector<std::string>{"org.mozilla.firefox", "x"}));
    EXPECT_FALSE(s.busAddress);

    auto defaults = LockApplicationSettings::fromDeployment(Deployment());
    EXPECT_FALSE(defaults.tokenConstant);
    EXPECT_FALSE(defaults.uiHashPlaceholder);
    EXPECT_EQ(defaults.browsers,
              (std::vector<std::string>{"com.google.Chrome", "com.apple.Safari", "org.mozilla.firefox"}));
}

TEST_F(LockApplicationControlTest, StartsTheLockProgramAsTheUserWithItsArgumentsAndOnlyTheDisplayVariables) {
    struct Case {
        const char* what;
        LockRequest request;
        Line arguments;
    };
    const std::string uidText = std::to_string(uid_);
    const std::vector<Case> cases = {
        {"night lock",
         lock("nighttime", 420, "tok123"),
         {"args", "-u", user_, "-i", uidText, "-d", "420", "-t", "tok123", "-k", "nighttime"}},
        {"lock without a dashboard address",
         lock("daytime", 1440),
         {"args", "-u", user_, "-i", uidText, "-d", "1440", "-k", "daytime"}},
        {"dashboard window", lock(std::nullopt, -1), {"args", "-u", user_, "-i", uidText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = startLock(c.request);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitReady(pid));
        EXPECT_TRUE(hasLine(pid, {"started", "pid=" + std::to_string(pid), "uid=" + uidText}));
        EXPECT_TRUE(hasLine(pid, c.arguments));
        std::vector<std::string> env;
        for (const auto& line : linesOf(pid))
            if (line.size() == 2 && line[0] == "env") env.push_back(line[1].substr(0, line[1].find('=')));
        std::sort(env.begin(), env.end());
        EXPECT_EQ(env, (std::vector<std::string>{"DISPLAY", "HOME", "KAVLO_DBUS_ADDRESS", "LOGNAME", "PATH", "USER",
                                                 "WAYLAND_DISPLAY", "XAUTHORITY"}));
        EXPECT_TRUE(hasLine(pid, {"env", "DISPLAY=:42"}));
        EXPECT_TRUE(hasLine(pid, {"env", "USER=" + user_}));
        // The constant, the placeholder and whose requests count come on standard input, never
        // in argv or environment.
        EXPECT_TRUE(hasLine(pid, {"handover", std::string("constant=") + kConstant,
                                  std::string("hash=") + kHashPlaceholder, "service=" + std::to_string(::geteuid())}));
        for (const auto& line : linesOf(pid)) {
            if (line.empty() || (line[0] != "args" && line[0] != "env")) continue;
            for (const auto& field : line) EXPECT_EQ(field.find(kConstant), std::string::npos) << field;
        }
        EXPECT_EQ(on([&] { return control_->listHoraluxApps(); }),
                  (std::map<uid_t, std::vector<pid_t>>{{uid_, {pid}}}));

        on([&] { control_->stop(user_, uid_); });
        EXPECT_TRUE(eventually([&] { return stateOf(pid) == 0; }));
        EXPECT_FALSE(on([&] { return control_->isRunning(user_); }));
    }
}

// The lock program's HOME is the home the service's own account listing gives (where the root its
// dashboard must trust was installed), for that user only; without a listed home, the system's.
TEST_F(LockApplicationControlTest, TheLockProgramsHomeIsTheListedOneElseTheSystems) {
    const passwd* pw = ::getpwuid(uid_);
    std::string systemHome = "/";
    if (pw && pw->pw_dir) systemHome = pw->pw_dir;
    const std::string listed = (root_->path() / "home" / user_).string();
    const uid_t listedUid = uid_;
    struct Case {
        const char* what;
        std::function<std::optional<std::string>(uid_t)> homeOf;
        std::string home;
    };
    const std::vector<Case> cases = {
        {"listed", [listed, listedUid](uid_t uid) { return uid == listedUid ? std::optional(listed) : std::nullopt; },
         listed},
        {"listed for another user only",
         [listed, listedUid](uid_t uid) { return uid != listedUid ? std::optional(listed) : std::nullopt; },
         systemHome},
        {"no listing", nullptr, systemHome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        homeOf_ = c.homeOf;
        restart();
        const pid_t pid = startLock(lock("daytime", 1440));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitReady(pid));
        EXPECT_TRUE(hasLine(pid, {"env", std::string("HOME=") + c.home}));
        on([&] { control_->stop(user_, uid_); });
        EXPECT_TRUE(eventually([&] { return stateOf(pid) == 0; }));
    }
}

// An account the service lists may exist only in its own account files: its group comes from
// there, and from the system's database only when the service knows none.
TEST_F(LockApplicationControlTest, TheLockRunsWithThePrimaryGroupTheServicesAccountsGive) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "running the lock program with another group needs root";
    const passwd* system = ::getpwuid(uid_);
    ASSERT_TRUE(system) << "the system's database has no account of uid " << uid_;
    struct Case {
        const char* what;
        std::optional<gid_t> listed;
        gid_t expected;
    };
    const Case cases[] = {
        {"the service's accounts name the group", 4321, 4321},
        {"the system's database when they name none", std::nullopt, system->pw_gid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue_->sync([&] { control_.reset(); });
        const uid_t lockUid = uid_;
        control_ = makeControl(LockLaunchForm::named, [lockUid, listed = c.listed](uid_t uid) {
            return uid == lockUid ? listed : std::nullopt;
        });
        const pid_t pid = startLock(lock("daytime", 600));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitReady(pid));
        EXPECT_TRUE(hasLine(pid, {"group", std::string("gid=") + std::to_string(c.expected)}));
        on([&] { control_->stop(user_, uid_); });
        EXPECT_TRUE(eventually([&] { return stateOf(pid) == 0; }));
    }
}

TEST(LockLaunchArguments, ThePositionalFormIsUserUidAndTheLengthsOwnText) {
    struct Case {
        std::optional<double> length;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {3600.0, {"kid", "1001", "3600"}},
        {300.5, {"kid", "1001", "300.5"}},
        {0.0, {"kid", "1001", "0"}},
        {std::nullopt, {"kid", "1001", "0"}},
    };
    for (const auto& c : cases) {
        LockRequest request{"kid", 1001, std::string("daytime"), 420, std::string("tok"), std::nullopt};
        request.lengthSeconds = c.length;
        EXPECT_EQ(LockApplicationControl::launchArguments(request, LockLaunchForm::positional), c.arguments);
    }
    LockRequest named{"kid", 1001, std::string("daytime"), 420, std::nullopt, std::nullopt};
    EXPECT_EQ(LockApplicationControl::launchArguments(named, LockLaunchForm::named),
              (std::vector<std::string>{"-u", "kid", "-i", "1001", "-d", "420", "-k", "daytime"}));
}

// The older lock program: started as the user with the three positional arguments, told a new
// length, found again by its executable path, and ended.
TEST_F(LockApplicationControlTest, TheOlderLockProgramIsStartedPositionallyUpdatedAndStopped) {
    queue_->sync([&] { control_.reset(); });
    control_ = makeControl(LockLaunchForm::positional);
    LockRequest request = lock(std::nullopt, -1);
    request.lengthSeconds = 1800;
    const pid_t pid = startLock(request);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitReady(pid));
    const std::string uidText = std::to_string(uid_);
    EXPECT_TRUE(hasLine(pid, {"args", user_, uidText, "1800"}));
    EXPECT_TRUE(hasLine(pid, {"parsed", "user=" + user_, "uid=" + uidText, "duration=1800.000000"}));
    EXPECT_EQ(on([&] { return control_->listHoraluxApps(); }), (std::map<uid_t, std::vector<pid_t>>{{uid_, {pid}}}));

    on([&] { control_->update(user_, 600); });
    ASSERT_TRUE(waitForLine(pid, {"updateduration", "newduration=600", "accepted"}));
    EXPECT_EQ(startLock(request), pid);  // running: not started twice

    on([&] { control_->stop(user_, uid_); });
    EXPECT_TRUE(eventually([&] { return stateOf(pid) == 0; }));
    EXPECT_FALSE(on([&] { return control_->isRunning(user_); }));
}

TEST_F(LockApplicationControlTest, TellsTheRunningLockOnlyWhatChangedUnlessForced) {
    pid_t pid = startLock(lock("daytime", 600));
    ASSERT_TRUE(waitReady(pid));
    EXPECT_EQ(startLock(lock("daytime", 600)), pid);          // nothing changed: nothing sent
    EXPECT_EQ(startLock(lock("daytime", 610)), pid);          // a new end
    EXPECT_EQ(startLock(lock("nighttime", 610)), pid);        // a new kind
    EXPECT_EQ(startLock(lock("nighttime", 610), true), pid);  // forced: the end, never the kind
    EXPECT_EQ(startLock(lock("familytime", 700), true), pid);
    on([&] { control_->requestAllTheHoraluxApplications(); });  // a marker after the rest
    ASSERT_TRUE(waitForLine(pid, {"refresh", "answered"}));

    std::vector<Line> told;
    for (const auto& line : linesOf(pid))
        if (!line.empty() && line[0].starts_with("update")) told.push_back(line);
    EXPECT_EQ(told, (std::vector<Line>{{"updateduration", "newduration=610", "accepted"},
                                       {"updateblocker", "newduration=610", "type=nighttime", "accepted"},
                                       {"updateduration", "newduration=610", "accepted"},
                                       {"updateduration", "newduration=700", "accepted"}}));
    EXPECT_EQ(on([&] { return control_->currentBlockScreenActive(); }), std::optional<std::string>("nighttime"));
}

TEST_F(LockApplicationControlTest, KilledLockProgramIsRelaunchedAndBrowsersAreHeldOnlyWhileALockRuns) {
    Child browser(asLockUser(browserPath_, {"1000"}));
    // Until its exec it is no browser yet.
    ASSERT_TRUE(eventually([&] { return ProcessTable().executablePath(browser.pid()) == browserPath_; }));
    pid_t first = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitReady(first));
    EXPECT_EQ(stateOf(browser.pid()), 'T');

    ASSERT_TRUE(signalLock(first, SIGKILL));
    ASSERT_TRUE(eventually([&] { return passes_->load() >= 1; }));
    EXPECT_FALSE(on([&] { return control_->isRunning(user_); }));
    EXPECT_NE(stateOf(browser.pid()), 'T');

    pid_t second = startLock(lock("daytime", 900));
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(waitReady(second));
    EXPECT_EQ(stateOf(browser.pid()), 'T');

    on([&] { control_->stop(user_, uid_); });
    EXPECT_NE(stateOf(browser.pid()), 'T');
    EXPECT_TRUE(eventually([&] { return stateOf(second) == 0; }));
    EXPECT_FALSE(browser.ended());
}

TEST_F(LockApplicationControlTest, RepliesFromTheLaunchedProgramAreTaken) {
    // The stand-in stays after its quit notices, so they are read while it runs (a notice of a
    // process that has already gone is not taken; its pidfd tells of its end instead).
    writeConfig("linger");
    pid_t pid = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitReady(pid));
    on([&] { control_->requestAllTheHoraluxApplications(); });
    ASSERT_TRUE(eventually([&] { return control_->repliesAccepted() >= 1; }));
    EXPECT_EQ(on([&] { return control_->pidFor(user_).value_or(-1); }), pid);

    // Closing the dashboard window: its user's entry goes.
    const std::string uidText = std::to_string(uid_);
    control_->setDashboardOpen(uidText);
    ASSERT_TRUE(signalLock(pid, SIGUSR1));
    ASSERT_TRUE(waitForLine(pid, {"lingering"}));
    ASSERT_TRUE(eventually([&] { return control_->repliesAccepted() >= 2; }));
    EXPECT_FALSE(control_->isDashboardOpen(uidText));
    EXPECT_EQ(passes_->load(), 0);
    on([&] { control_->stop(user_, uid_); });
    ASSERT_TRUE(eventually([&] { return stateOf(pid) == 0; }));

    // Its termination notice forgets it and asks for a pass at once.
    pid_t next = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitReady(next));
    ASSERT_TRUE(signalLock(next, SIGTERM));
    ASSERT_TRUE(waitForLine(next, {"lingering"}));
    ASSERT_TRUE(eventually([&] { return control_->repliesAccepted() >= 3; }));
    EXPECT_FALSE(on([&] { return control_->pidFor(user_).has_value(); }));
    EXPECT_EQ(passes_->load(), 1);
    EXPECT_NE(stateOf(next), 0);

    // The next lock is a new launch, and the reconciliation ends the one that said it quit.
    pid_t third = startLock(lock("daytime", 900));
    ASSERT_NE(third, next);
    on([&] { control_->reconcile(); });
    EXPECT_TRUE(eventually([&] { return stateOf(next) == 0; }));
    EXPECT_NE(stateOf(third), 0);
}

TEST_F(LockApplicationControlTest, AnEndedDashboardWindowIsClosedEvenWithoutItsNotice) {
    pid_t pid = startLock(lock(std::nullopt, -1));
    ASSERT_TRUE(waitReady(pid));
    const std::string uidText = std::to_string(uid_);
    control_->setDashboardOpen(uidText);
    ASSERT_TRUE(signalLock(pid, SIGKILL));
    ASSERT_TRUE(eventually([&] { return passes_->load() >= 1; }));
    EXPECT_FALSE(control_->isDashboardOpen(uidText));
}

TEST_F(LockApplicationControlTest, ForgedRepliesChangeNothingAndSignalNoOne) {
    pid_t pid = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitReady(pid));
    Child victim(asLockUser("/usr/bin/sleep", {"1000"}));
    ASSERT_TRUE(eventually([&] { return stateOf(victim.pid()) != 0; }));
    const std::string uidText = std::to_string(uid_);
    const std::string lockPid = std::to_string(pid);
    const std::string victimPid = std::to_string(victim.pid());
    on([&] { control_->setDashboardOpen(uidText); });

    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> pairs;
    };
    const std::vector<Case> fromAnotherProcess = {
        {"termination naming the lock",
         kHoraluxTerminationNotification,
         {"PID=#0", "UserName=" + user_, "Token=" + LockApplicationControl::token("0", kConstant, user_),
          "OrigPID=#" + lockPid}},
        {"response naming another pid",
         kHoraluxResponseNotification,
         {"PID=#" + victimPid, "UserName=" + user_,
          "Token=" + LockApplicationControl::token(victimPid, kConstant, user_)}},
        {"response naming the lock",
         kHoraluxResponseNotification,
         {"PID=#" + lockPid, "UserName=" + user_, "Token=" + LockApplicationControl::token(lockPid, kConstant, user_)}},
        {"dashboard closed", kDashboardUIDUpdateNotification, {"UID=" + uidText}},
    };
    int refused = 0;
    for (const auto& c : fromAnotherProcess) {
        SCOPED_TRACE(c.what);
        auto forger = post(c.name, c.pairs);
        waitRefused(++refused);
    }
    // The service's own uid (root in CI): another uid, with the right pid in the message.
    {
        DistributedNotificationCenter other(bus_);
        other.post(kHoraluxTerminationNotification, {},
                   dict({{"PID", 0},
                         {"UserName", user_},
                         {"Token", LockApplicationControl::token("0", kConstant, user_)},
                         {"OrigPID", static_cast<std::int64_t>(pid)}}));
        waitRefused(++refused);
    }

    EXPECT_EQ(on([&] { return control_->pidFor(user_).value_or(-1); }), pid);
    EXPECT_EQ(stateOf(pid), 'S');
    EXPECT_EQ(stateOf(victim.pid()), 'S');
    EXPECT_FALSE(victim.ended());
    EXPECT_TRUE(control_->isDashboardOpen(uidText));
    EXPECT_EQ(passes_->load(), 0);
    EXPECT_EQ(control_->repliesAccepted(), 0);
}

TEST_F(LockApplicationControlTest, ALaunchedProgramThatNeverAnswersOrAnswersWithAWrongTokenKeepsItsRecord) {
    struct Case {
        const char* mode;
        Line answer;
        int refused;
    };
    const std::vector<Case> cases = {{"silent", {"refresh", "silent"}, 0}, {"wrongtoken", {"refresh", "answered"}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        writeConfig(c.mode);
        pid_t pid = startLock(lock("daytime", 900));
        ASSERT_TRUE(waitReady(pid));
        on([&] { control_->requestAllTheHoraluxApplications(); });
        ASSERT_TRUE(waitForLine(pid, c.answer));
        if (c.refused) waitRefused(c.refused);
        EXPECT_EQ(control_->repliesAccepted(), 0);
        // Recorded from the launch itself, whatever it answers.
        EXPECT_EQ(on([&] { return control_->pidFor(user_).value_or(-1); }), pid);
        EXPECT_NE(stateOf(pid), 0);
        on([&] { control_->stop(user_, uid_); });
        ASSERT_TRUE(eventually([&] { return stateOf(pid) == 0; }));
    }
}

TEST_F(LockApplicationControlTest, AProgramThatExitsAtOnceIsStartedAgainByTheNextStart) {
    writeConfig("exit");
    pid_t first = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitForLine(first, {"exited"}));
    ASSERT_TRUE(eventually([&] { return passes_->load() >= 1; }));
    pid_t second = startLock(lock("daytime", 900));
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(waitForLine(second, {"exited"}));
}

TEST_F(LockApplicationControlTest, ReconcileLeavesTheRecordedLockAndStopEndsOneLeftFromBefore) {
    pid_t recorded = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitReady(recorded));
    const std::vector<std::string> args = {"-u", user_, "-i", std::to_string(uid_)};
    auto second = std::make_unique<Child>(asLockUser(executable_, args));
    Child other(asLockUser("/usr/bin/sleep", {"1000"}));
    ASSERT_TRUE(waitReady(second->pid()));
    auto listed = on([&] { return control_->listHoraluxApps(); });
    ASSERT_EQ(listed[uid_].size(), 2u);

    on([&] { control_->reconcile(); });
    ASSERT_TRUE(eventually([&] { return second->ended(); }));
    EXPECT_EQ(second->endSignal(), SIGKILL);
    EXPECT_NE(stateOf(recorded), 0);
    EXPECT_NE(stateOf(other.pid()), 0);

    // One left from before (not started by this service, no record) would hold the screen.
    second = std::make_unique<Child>(asLockUser(executable_, args));
    ASSERT_TRUE(waitReady(second->pid()));
    on([&] { control_->stop(user_, uid_); });
    EXPECT_TRUE(eventually([&] { return second->ended(); }));
    EXPECT_TRUE(eventually([&] { return stateOf(recorded) == 0; }));
    EXPECT_NE(stateOf(other.pid()), 0);
}

// A lock program left running across a restart of the service answers the new control's
// "refresh" and is taken over: it is told the block, kept by the reconciliation, and its end is
// seen at once. No second one starts.
TEST_F(LockApplicationControlTest, ALockProgramLeftRunningAcrossARestartIsTakenOverThroughItsReply) {
    pid_t left = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitReady(left));
    restart();

    on([&] { control_->requestAllTheHoraluxApplications(); });
    ASSERT_TRUE(eventually([&] { return control_->repliesAccepted() >= 1; }));
    EXPECT_EQ(control_->repliesRefused(), 0);
    EXPECT_EQ(on([&] { return control_->pidFor(user_).value_or(-1); }), left);

    // The first pass's lock: told this service's block, whatever it showed before.
    EXPECT_EQ(startLock(lock("nighttime", 420)), left);
    EXPECT_EQ(startLock(lock("nighttime", 420)), left);  // now in step: nothing sent
    on([&] { control_->reconcile(); });
    EXPECT_EQ(launchedCount(), 1u) << "a second lock program was started";
    on([&] { control_->requestAllTheHoraluxApplications(); });  // a marker after the rest
    ASSERT_TRUE(eventually([&] { return linesOf(left).size() > 0 && control_->repliesAccepted() >= 2; }));
    std::vector<Line> told;
    for (const auto& line : linesOf(left))
        if (!line.empty() && line[0].starts_with("update")) told.push_back(line);
    EXPECT_EQ(told, (std::vector<Line>{{"updateblocker", "newduration=420", "type=nighttime", "accepted"}}));
    EXPECT_NE(stateOf(left), 0) << "the reconciliation ended the lock program it took over";

    // Killed from outside: its end asks for a pass, and the next lock is a launch of its own.
    ASSERT_TRUE(signalLock(left, SIGKILL));
    ASSERT_TRUE(eventually([&] { return passes_->load() >= 1; }));
    EXPECT_FALSE(on([&] { return control_->pidFor(user_).has_value(); }));
    const pid_t next = startLock(lock("nighttime", 420));
    EXPECT_NE(next, left);
    ASSERT_TRUE(waitReady(next));
    EXPECT_EQ(launchedCount(), 2u);
}

// Without a reply (a program that never answers) the first lock takes over the one left from
// before as well. One the user starts after the service has started is not taken over: the
// control starts its own and the reconciliation ends the other.
TEST_F(LockApplicationControlTest, TheFirstLockTakesOverOneLeftFromBeforeButNotOneStartedSince) {
    writeConfig("silent");
    pid_t left = startLock(lock("daytime", 900));
    ASSERT_TRUE(waitReady(left));
    restart();
    EXPECT_EQ(startLock(lock("daytime", 900)), left);
    EXPECT_EQ(launchedCount(), 1u);
    on([&] { control_->stop(user_, uid_); });
    ASSERT_TRUE(eventually([&] { return stateOf(left) == 0; }));

    writeConfig("normal");
    const std::vector<std::string> args = {"-u", user_, "-i", std::to_string(uid_)};
    auto since = std::make_unique<Child>(asLockUser(executable_, args));
    ASSERT_TRUE(waitReady(since->pid()));
    on([&] { control_->requestAllTheHoraluxApplications(); });
    ASSERT_TRUE(eventually([&] { return control_->repliesRefused() >= 1; }));
    const pid_t own = startLock(lock("daytime", 900));
    EXPECT_NE(own, since->pid());
    on([&] { control_->reconcile(); });
    EXPECT_TRUE(eventually([&] { return since->ended(); }));
    EXPECT_NE(stateOf(own), 0);
}

}  // namespace
}  // namespace kavlo
