#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessTable.h"
#include "service/KavloService/Proxy/Caches/KavloBGAppFilterCache.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/SleepingChild.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

const char* const kSleep = kavlo::test::kSleepProgram;

using Child = kavlo::test::SleepingChild;

class BGAppFilterCacheTest : public ::testing::Test {
protected:
    // A command named `name`: a link to sleep (or to `target`) whose name the kernel takes.
    std::string command(const std::string& name, const std::string& target = kSleep) {
        fs::path link = root_.path() / name;
        fs::create_symlink(target, link);
        return link.string();
    }
    test::TempRoot root_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// A folder laid out like /proc with one process, for what real processes cannot be made to do
// on demand (a pid taken by a new process).
class FakeProc {
public:
    void set(pid_t pid, const std::string& comm, std::uint64_t startTime) {
        fs::path dir = root_.path() / std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream(dir / "stat") << pid << " (" << comm << ") S 1 " << pid << " " << pid
                                    << " 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " << startTime << " 1000 10\n";
        std::ofstream(dir / "status") << "Name:\t" << comm << "\nUid:\t1000\t1000\t1000\t1000\n";
        // A system program, so the names count.
        if (!fs::is_symlink(dir / "exe")) fs::create_symlink(fs::canonical(kSleep), dir / "exe");
    }
    ProcessTable table() const { return ProcessTable(root_.path().string()); }

private:
    test::TempRoot root_;
};

}  // namespace

// The rules are case-sensitive substrings of the kernel command name or of the executable's
// base name.
TEST_F(BGAppFilterCacheTest, AnswersFromTheNamesOfTheRunningProcess) {
    struct Case {
        std::vector<std::string> names;
        std::string commandName;
        std::string executableName;  // empty: sleep itself
        bool filter;
    };
    const std::vector<Case> cases = {
        {{"Google", "Chrome", "Handler"}, "XChromeY", "", true},
        {{"Google", "Chrome", "Handler"}, "chrome-helper", "", false},
        {{"Google", "Chrome", "Handler"}, "UrlHandler", "", true},
        {{"Google", "Chrome", "Handler"}, "gnome-terminal", "", false},
        {{"firefox"}, "Web Content", "firefox-bin", true},
        {{"Web Content"}, "Web Content", "firefox-bin", true},
        {{"Web Content"}, "Web Conten", "firefox-bin", false},
        {{"sleeper"}, "Isolated Web Co", "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandName + " / " + c.executableName);
        // Each case in a folder of its own, so names can repeat.
        fs::path folder = root_.path() / std::to_string(n++);
        fs::create_directories(folder / "bin");
        std::string target = kSleep;
        if (!c.executableName.empty()) {
            target = (folder / "bin" / c.executableName).string();
            fs::copy_file(kSleep, target);
            fs::permissions(target, fs::perms::owner_all);
        }
        fs::path link = folder / c.commandName;
        fs::create_symlink(target, link);
        Child child(link.string());
        ASSERT_GT(child.pid(), 0);
        KavloBGAppFilterCache cache(c.names, clock_);
        EXPECT_EQ(cache.shouldFilterAppWithPID(child.pid()), c.filter);
    }
}

TEST_F(BGAppFilterCacheTest, NamesComeFromTheDeployment) {
    KavloBGAppFilterCache fromSetting(Deployment{{"KAVLO_BGAPP_NAMES", "Foo, Bar ,,"}}, clock_);
    EXPECT_EQ(fromSetting.names(), (std::vector<std::string>{"Foo", "Bar"}));
    Child bar(command("xBarx"));
    Child chrome(command("Chrome"));
    EXPECT_TRUE(fromSetting.shouldFilterAppWithPID(bar.pid()));
    EXPECT_FALSE(fromSetting.shouldFilterAppWithPID(chrome.pid()));

    // The built-in list covers the browsers' Linux helpers.
    KavloBGAppFilterCache defaults(Deployment{}, clock_);
    Child content(command("Isolated Web Co"));
    EXPECT_TRUE(defaults.shouldFilterAppWithPID(chrome.pid()));
    EXPECT_TRUE(defaults.shouldFilterAppWithPID(content.pid()));
    EXPECT_FALSE(defaults.shouldFilterAppWithPID(bar.pid()));
}

// An answer holds for 600 s even after the process has gone (a connection may outlive it); then
// the process is looked up again and the entry overwritten.
TEST_F(BGAppFilterCacheTest, AnswerIsCachedUntilItLapses) {
    KavloBGAppFilterCache cache({"Chrome"}, clock_);
    Child child(command("Chrome Helper"));
    const pid_t pid = child.pid();
    const AbsoluteTime start = clock_->absoluteNow();
    ASSERT_TRUE(cache.shouldFilterAppWithPID(pid));
    auto entries = cache.pidBGAppFilterCache();
    ASSERT_EQ(entries.count(pid), 1u);
    EXPECT_TRUE(entries[pid].shouldFilter);
    EXPECT_DOUBLE_EQ(entries[pid].expiry, start + 600);

    child.end();
    clock_->advance(599);
    EXPECT_TRUE(cache.shouldFilterAppWithPID(pid)) << "answered from the cache";

    clock_->advance(1);
    EXPECT_FALSE(cache.shouldFilterAppWithPID(pid)) << "lapsed: looked up again, and the process is gone";
    entries = cache.pidBGAppFilterCache();
    EXPECT_FALSE(entries[pid].shouldFilter);
    EXPECT_DOUBLE_EQ(entries[pid].expiry, start + 1200);
}

// A pid taken by a process started later is a different program: its answer is not the
// earlier one's. The same process renaming itself keeps its answer until it lapses.
TEST_F(BGAppFilterCacheTest, ReusedPidIsLookedUpAgain) {
    FakeProc proc;
    proc.set(4242, "Chrome Helper", 100);
    KavloBGAppFilterCache cache({"Chrome"}, clock_, proc.table());
    EXPECT_TRUE(cache.shouldFilterAppWithPID(4242));

    proc.set(4242, "bash", 100);
    EXPECT_TRUE(cache.shouldFilterAppWithPID(4242)) << "same start time: the same process";

    proc.set(4242, "bash", 200);
    EXPECT_FALSE(cache.shouldFilterAppWithPID(4242));
    proc.set(4242, "Chrome", 300);
    EXPECT_TRUE(cache.shouldFilterAppWithPID(4242));

    // Not there at the first query, started since: looked up, not answered "gone".
    EXPECT_FALSE(cache.shouldFilterAppWithPID(4343));
    proc.set(4343, "Chrome", 400);
    EXPECT_TRUE(cache.shouldFilterAppWithPID(4343));
}

TEST_F(BGAppFilterCacheTest, PurgeRemovesLapsedAnswersOnly) {
    KavloBGAppFilterCache cache({"Chrome"}, clock_);
    Child early(command("Chrome-early"));
    Child late(command("other-late"));
    EXPECT_TRUE(cache.shouldFilterAppWithPID(early.pid()));
    clock_->advance(300);
    EXPECT_FALSE(cache.shouldFilterAppWithPID(late.pid()));
    clock_->advance(300);  // early lapses now exactly, late in 300 s

    cache.sync();
    auto entries = cache.pidBGAppFilterCache();
    EXPECT_EQ(entries.count(early.pid()), 0u);
    ASSERT_EQ(entries.count(late.pid()), 1u);
    EXPECT_FALSE(entries[late.pid()].shouldFilter);

    clock_->advance(300);
    cache.sync();
    EXPECT_TRUE(cache.pidBGAppFilterCache().empty());
}

TEST_F(BGAppFilterCacheTest, PurgeRunsEveryFiveMinutes) {
    KavloBGAppFilterCache cache({"Chrome"}, clock_);
    EXPECT_EQ(cache.nextSyncInterval(), 0) << "never purged";
    bool asked = false;
    cache.setRequestUpdateBlock([&](SyncProtocol*) { asked = true; });
    cache.sync();
    EXPECT_DOUBLE_EQ(cache.lastSyncTime(), clock_->absoluteNow());
    EXPECT_DOUBLE_EQ(cache.nextSyncInterval(), 300);
    clock_->advance(299);
    EXPECT_DOUBLE_EQ(cache.nextSyncInterval(), 1);
    clock_->advance(1);
    EXPECT_EQ(cache.nextSyncInterval(), 0);
    clock_->advance(1000);
    EXPECT_EQ(cache.nextSyncInterval(), 0);

    // The clock set back a day: the purge waits one interval at most.
    cache.sync();
    clock_->setWallTime(clock_->wallNow() - 86400);
    EXPECT_DOUBLE_EQ(cache.nextSyncInterval(), 300);
    EXPECT_FALSE(asked) << "the cadence is fixed: no re-plan is asked for";
}

TEST_F(BGAppFilterCacheTest, ImpossiblePidsAreNotFiltered) {
    KavloBGAppFilterCache cache({"Chrome"}, clock_);
    EXPECT_FALSE(cache.shouldFilterAppWithPID(0));
    EXPECT_FALSE(cache.shouldFilterAppWithPID(-1));
    EXPECT_FALSE(cache.shouldFilterAppWithPID(0x3fffffff));
}
