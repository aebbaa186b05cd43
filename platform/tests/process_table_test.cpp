#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/Process.h"
#include "platform/process/ProcessTable.h"
#include "tests/support/SleepingChild.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

const char* const kSleep = kavlo::test::kSleepProgram;

using Child = kavlo::test::SleepingChild;

// A link to sleep named `name` in `folder`: the child's kernel command name comes from it.
std::string linkNamed(const fs::path& folder, const std::string& name) {
    fs::path link = folder / name;
    fs::create_symlink(kSleep, link);
    return link.string();
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

}  // namespace

// The command name comes from the link the child was started through, as the kernel keeps it
// (at most 15 bytes), also when it holds the characters the stat line uses as separators; the
// executable is the link's target.
TEST(ProcessTableTest, ChildProcessIsDescribedFromItsOwnFiles) {
    struct Case {
        std::string linkName;
        std::string commandName;
    };
    const std::vector<Case> cases = {
        {"Chrome Helper", "Chrome Helper"},
        {"x) 1 2 (y", "x) 1 2 (y"},
        {"a) S 1 1 1 0 -1", "a) S 1 1 1 0 -1"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno"},
    };
    test::TempRoot root;
    const std::string executable = fs::canonical(kSleep).string();
    ProcessTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkName);
        Child child(linkNamed(root.path(), c.linkName));
        ASSERT_GT(child.pid(), 0);

        std::optional<ProcessInfo> info = table.lookup(child.pid());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pid, child.pid());
        EXPECT_EQ(info->commandName, c.commandName);
        EXPECT_EQ(info->parentPid, getpid());
        EXPECT_EQ(info->uid, getuid());
        EXPECT_EQ(info->effectiveUid, geteuid());
        ASSERT_TRUE(info->executablePath);
        EXPECT_EQ(*info->executablePath, executable);
        EXPECT_FALSE(info->executableDeleted);
        EXPECT_EQ(info->executableName(), fs::path(executable).filename().string());
        EXPECT_EQ(std::optional<std::uint64_t>(info->startTime), Process::startTimeOf(child.pid()));

        EXPECT_EQ(table.commandName(child.pid()), c.commandName);
        EXPECT_EQ(table.parentPid(child.pid()), getpid());
        EXPECT_EQ(table.startTime(child.pid()), info->startTime);
        EXPECT_EQ(table.executablePath(child.pid()), executable);
        EXPECT_EQ(table.uid(child.pid()), getuid());
    }
}

TEST(ProcessTableTest, OwnProcessMatchesWhatTheKernelSaysOfItself) {
    ProcessTable table;
    std::optional<ProcessInfo> self = table.lookup(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parentPid, getppid());
    EXPECT_EQ(self->executablePath, fs::read_symlink("/proc/self/exe").string());
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(self->commandName, name);
}

// Reading the real user from the status file, not the caller's: only root can start a child as
// another user.
TEST(ProcessTableTest, ChildOfAnotherUserHasThatUser) {
    if (geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root to start a child as another user";
    const uid_t nobody = 65534;
    Child child(kSleep, nobody);
    ASSERT_GT(child.pid(), 0);
    ProcessTable table;
    std::optional<ProcessInfo> info = table.lookup(child.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->uid, nobody);
    EXPECT_EQ(info->effectiveUid, nobody);
    EXPECT_TRUE(contains(table.pidsOfUser(nobody), child.pid()));
    EXPECT_FALSE(contains(table.pidsOfUser(getuid()), child.pid()));
}

TEST(ProcessTableTest, EndedAndImpossibleProcessesAreNotFound) {
    test::TempRoot root;
    ProcessTable table;
    Child child(linkNamed(root.path(), "shortlived"));
    const pid_t pid = child.pid();
    ASSERT_TRUE(table.lookup(pid));
    child.end();

    for (pid_t gone : {pid, pid_t(0), pid_t(-1), pid_t(0x3fffffff)}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(table.lookup(gone));
        EXPECT_FALSE(table.commandName(gone));
        EXPECT_FALSE(table.parentPid(gone));
        EXPECT_FALSE(table.startTime(gone));
        EXPECT_FALSE(table.executablePath(gone));
        EXPECT_FALSE(table.uid(gone));
    }
    EXPECT_FALSE(contains(table.allPids(), pid));
}

// A browser replaced by its update keeps running from the deleted file: the path it had is
// still reported, with the kernel's " (deleted)" mark taken off.
TEST(ProcessTableTest, DeletedExecutableKeepsItsPath) {
    test::TempRoot root;
    fs::path copy = root.path() / "firefox-bin";
    fs::copy_file(kSleep, copy);
    fs::permissions(copy, fs::perms::owner_all);
    Child child(copy.string());
    ASSERT_GT(child.pid(), 0);
    fs::remove(copy);

    ProcessTable table;
    std::optional<ProcessInfo> info = table.lookup(child.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->executablePath, fs::canonical(root.path()).string() + "/firefox-bin");
    EXPECT_TRUE(info->executableDeleted);
    EXPECT_EQ(info->executableName(), "firefox-bin");
    EXPECT_EQ(info->commandName, "firefox-bin");
}

TEST(ProcessTableTest, ListingHoldsLiveProcessesInOrder) {
    test::TempRoot root;
    Child first(linkNamed(root.path(), "one"));
    Child second(linkNamed(root.path(), "two"));
    ProcessTable table;
    std::vector<pid_t> pids = table.allPids();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(contains(pids, getpid()));
    EXPECT_TRUE(contains(pids, first.pid()));
    EXPECT_TRUE(contains(pids, second.pid()));
    std::vector<pid_t> mine = table.pidsOfUser(getuid());
    EXPECT_TRUE(contains(mine, first.pid()));
    EXPECT_TRUE(contains(mine, getpid()));
}

// Files the parser must refuse rather than misread (a folder laid out like /proc).
TEST(ProcessTableTest, MalformedProcessFilesGiveNothing) {
    const std::string goodStatus = "Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n";
    const std::string goodStat =
        "42 (x) S 7 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345 1000 100 18446744073709551615\n";
    struct Case {
        const char* what;
        std::string stat;
        std::string status;
        bool found;
    };
    const std::vector<Case> cases = {
        {"well formed", goodStat, goodStatus, true},
        {"empty stat", "", goodStatus, false},
        {"no closing parenthesis", "42 (x S 7 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345\n", goodStatus,
         false},
        {"too few fields", "42 (x) S 7 42 42 0\n", goodStatus, false},
        {"parent not a number", "42 (x) S seven 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345\n", goodStatus,
         false},
        {"start time not a number", "42 (x) S 7 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12x45\n", goodStatus,
         false},
        {"status without Uid", goodStat, "Name:\tx\nGid:\t0\t0\t0\t0\n", false},
        {"Uid with one id", goodStat, "Uid:\t1000\n", false},
        {"Uid not a number", goodStat, "Uid:\tme\t1000\t1000\t1000\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempRoot root;
        fs::create_directory(root.path() / "42");
        std::ofstream(root.path() / "42" / "stat") << c.stat;
        std::ofstream(root.path() / "42" / "status") << c.status;
        fs::create_symlink("/opt/browser/chrome (deleted)", root.path() / "42" / "exe");
        ProcessTable table(root.path().string() + "/");
        std::optional<ProcessInfo> info = table.lookup(42);
        ASSERT_EQ(info.has_value(), c.found);
        if (!info) continue;
        EXPECT_EQ(info->commandName, "x");
        EXPECT_EQ(info->parentPid, 7);
        EXPECT_EQ(info->startTime, 12345u);
        EXPECT_EQ(info->uid, 1000u);
        EXPECT_EQ(info->effectiveUid, 1001u);
        EXPECT_EQ(info->executablePath, "/opt/browser/chrome");
        EXPECT_TRUE(info->executableDeleted);
        EXPECT_EQ(table.allPids(), std::vector<pid_t>{42});
    }
}
