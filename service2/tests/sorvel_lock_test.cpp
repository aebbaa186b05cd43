// The older screen-time controller end to end: the shared controller running the older
// evaluation pass, the real lock control in its positional form, and the stand-in lock program
// as a real child process on a private bus. A blocked period starts it with the length in
// seconds, an unforced pass leaves it alone, a forced one tells it the new length (a fraction
// too, signed over the same text), and an allowed minute ends it.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/process/Process.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/DailyScreenTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/ScreenTime/LockApplicationControl.h"
#include "service/KavloService/ScreenTime/ScreenTime.h"
#include "service/tests/support/AccountWorld.h"
#include "service2/KavloService/SorvelScreenTime.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessState.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using Line = std::vector<std::string>;

constexpr const char* kConstant = "S0rvelCST";

void stage(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(fs::canonical(from), to, ec);
    if (ec) fs::copy_file(fs::canonical(from), to, fs::copy_options::overwrite_existing);
}

class SorvelLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binary = std::getenv("KAVLO_BINARY_DIR");
        ASSERT_TRUE(binary) << "KAVLO_BINARY_DIR is not set";
        root_ = std::make_unique<test::TempRoot>(test::TempRoot::Reach::everyone);
        busDir_ = root_->path() / "bus";
        if (!busCommand("start")) KAVLO_SKIP_MISSING() << "needs dbus-daemon for a private bus";
        bus_ = test::readFile(busDir_ / "address");
        while (!bus_.empty() && (bus_.back() == '\n' || bus_.back() == '\r')) bus_.pop_back();
        ASSERT_FALSE(bus_.empty());
        uid_ = ::geteuid() == 0 ? 65534 : ::geteuid();
        passwd* pw = ::getpwuid(uid_);
        userName_ = pw ? pw->pw_name : "lockuser";

        fs::path macos = root_->under("/Library/Kavlo/Service/HoraluxSorvel.app/Contents/MacOS");
        fs::create_directories(macos);
        for (fs::path p = macos; p != root_->path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
        executable_ = (macos / "HoraluxSorvel").string();
        stage(fs::path(binary) / "tests/standins/kavlo-lock-standin", executable_);
        stage(fs::path(binary) / "platform/libkavlo_platform.so.1", macos / "libkavlo_platform.so.1");
        record_ = root_->path() / "record.txt";
        { std::ofstream touch(record_); }
        fs::permissions(record_, fs::perms(0666));
        std::ofstream(executable_ + ".conf")
            << "record=" << record_.string() << "\nmode=normal\ntrusted_uid=" << ::geteuid() << "\n";

        // Local noon of a fixed day, so the minute tables below are read at minute 720.
        clock_ = std::make_shared<ManualClock>(LocalTime::unixFromLocal(2026, 3, 11, 12, 0, 0));
        profile_ = std::make_shared<KavloProfile>();
        profile_->setIdentifier("kid");
        user_ =
            std::make_shared<KavloUser>(nullptr, nullptr, nullptr, nullptr, nullptr, test::noLocalAccounts(), clock_);
        user_->setProfiles(KavloUser::ProfileStore{{"kid", profile_}});
        user_->setKavloProfile(std::string("kid"), uid_, std::string("UUID-KID"));
        console_ = std::make_shared<FakeConsoleUser>();
        console_->setCurrent(ConsoleUserInfo{userName_, uid_}, false);

        ScreenTimeOptions options;
        options.clock = clock_;
        options.consoleUser = console_;
        options.lockControlAttachedLater = true;
        options.evaluation = &SorvelScreenTime::pass;
        screenTime_ = ScreenTime::create(user_, nullptr, nullptr, std::move(options));

        center_ = std::make_shared<DistributedNotificationCenter>(bus_);
        ASSERT_TRUE(center_->isConnected());
        LockApplicationSettings settings;
        settings.form = LockLaunchForm::positional;
        settings.executable = executable_;
        settings.tokenConstant = kConstant;
        settings.busAddress = bus_;
        LockApplicationControl::Dependencies deps;
        deps.queue = screenTime_->taskQueue();
        deps.notifications = center_;
        deps.sessionLeader = [](uid_t) { return std::optional<pid_t>(); };
        control_ = LockApplicationControl::create(settings, deps);
        screenTime_->setLockControl(control_);
    }

    void TearDown() override {
        if (control_) {
            screenTime_->taskQueue()->sync([&] {
                control_->stop(userName_, uid_);
                control_.reset();
            });
        }
        screenTime_.reset();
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

    // Every day blocked over [from, to) minutes.
    void blockEveryDay(int from, int to) {
        KavloProfile::DailyScreenTimes days;
        for (int d = 0; d < 7; ++d) {
            auto day = std::make_shared<DailyScreenTime>();
            Array windows;
            if (to > from) windows.emplace_back(Dictionary{{"start", Value(from * 60.0)}, {"end", Value(to * 60.0)}});
            day->setScreenTimeWindows(windows);
            days.push_back(std::move(day));
        }
        profile_->setDailyScreenTimes(std::move(days));
    }

    // One pass, and the queue drained.
    void pass(bool force) {
        screenTime_->configureForUserUpdate(force);
        screenTime_->taskQueue()->sync([] {});
    }
    std::optional<pid_t> lockPid() {
        std::optional<pid_t> pid;
        screenTime_->taskQueue()->sync([&] { pid = control_->pidFor(userName_); });
        return pid;
    }

    std::vector<Line> lines() const {
        std::vector<Line> out;
        std::ifstream in(record_);
        for (std::string text; std::getline(in, text);) {
            Line fields;
            std::stringstream s(text);
            for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
            out.push_back(fields);
        }
        return out;
    }
    bool hasLine(const Line& wanted) const {
        for (const auto& line : lines())
            if (line == wanted) return true;
        return false;
    }
    std::size_t countOf(const std::string& first) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += !line.empty() && line[0] == first ? 1 : 0;
        return n;
    }

    std::unique_ptr<test::TempRoot> root_;
    fs::path busDir_;
    std::string bus_;
    uid_t uid_ = 0;
    std::string userName_;
    std::string executable_;
    fs::path record_;
    std::shared_ptr<ManualClock> clock_;
    KavloProfilePtr profile_;
    std::shared_ptr<KavloUser> user_;
    std::shared_ptr<FakeConsoleUser> console_;
    std::shared_ptr<ScreenTime> screenTime_;
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::shared_ptr<LockApplicationControl> control_;
};

TEST_F(SorvelLockTest, ABlockStartsTheLockWithItsLengthAForcedPassTellsANewOneAndAnAllowedMinuteEndsIt) {
    blockEveryDay(720, 750);
    pass(false);
    const auto pid = lockPid();
    ASSERT_TRUE(pid && *pid > 0);
    const std::string uidText = std::to_string(uid_);
    ASSERT_TRUE(eventually([&] { return hasLine({"ready", "bus"}); }));
    EXPECT_TRUE(hasLine({"args", userName_, uidText, "1800"}));

    // Ten minutes on: an unforced pass leaves the running lock's length alone.
    clock_->advance(600);
    pass(false);
    EXPECT_EQ(lockPid(), pid);
    // A forced one tells it the twenty minutes left.
    pass(true);
    ASSERT_TRUE(eventually([&] { return hasLine({"updateduration", "newduration=1200", "accepted"}); }));

    // A block override with a fraction of a second left, the tables allowed after it.
    blockEveryDay(0, 0);
    profile_->setEdmScreenTimeOverrides(
        Dictionary{{"OverrideType", Value("block")}, {"RemovalDate", Value(Date{clock_->absoluteNow() + 300.5})}});
    pass(true);
    ASSERT_TRUE(eventually([&] { return hasLine({"updateduration", "newduration=300.5", "accepted"}); }));
    EXPECT_EQ(countOf("updateduration"), 2u) << "the unforced pass sent nothing";
    EXPECT_EQ(countOf("started"), 1u);

    // An allowing override: the lock ends.
    profile_->setEdmScreenTimeOverrides(
        Dictionary{{"OverrideType", Value("free")}, {"RemovalDate", Value(Date{clock_->absoluteNow() + 900})}});
    pass(false);
    EXPECT_FALSE(lockPid());
    EXPECT_TRUE(eventually([&] {
        const char state = test::procState(*pid);
        return state == 0 || state == 'Z' || state == 'X';
    }));
}

// Tables that do not cover the week lock nothing and crash nothing; the child unmapped, the
// running lock ends.
TEST_F(SorvelLockTest, IncompleteTablesLockNothingAndAnUnmappedUserIsUnlocked) {
    profile_->setDailyScreenTimes(KavloProfile::DailyScreenTimes{std::make_shared<DailyScreenTime>()});
    pass(true);
    EXPECT_FALSE(lockPid());

    blockEveryDay(700, 800);
    pass(false);
    const auto pid = lockPid();
    ASSERT_TRUE(pid && *pid > 0);
    EXPECT_TRUE(eventually([&] { return hasLine({"args", userName_, std::to_string(uid_), "4800"}); }));
    user_->setKavloProfile(std::nullopt, uid_, std::nullopt);
    pass(false);
    EXPECT_FALSE(lockPid());
    EXPECT_EQ(countOf("started"), 1u);
}

}  // namespace
}  // namespace kavlo
