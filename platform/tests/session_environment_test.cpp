// The display variables a lock program gets from its session leader's environment, which any
// process of the session could have written: only the named variables, only in their forms,
// the first of each name; and a process found through /proc is signalled only when it is still
// the one that was found.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>

#include "platform/process/FoundProcess.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessTable.h"
#include "platform/session/SessionEnvironment.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

using Variables = std::map<std::string, std::string>;
using namespace std::string_literals;

TEST(DisplayVariables, TakesOnlyTheNamedVariablesInTheirOwnForms) {
    struct Case {
        const char* what;
        std::string image;
        Variables expected;
    };
    const std::vector<Case> cases = {
        {"an ordinary session",
         "HOME=/home/a\0DISPLAY=:0\0WAYLAND_DISPLAY=wayland-0\0XAUTHORITY=/run/user/1000/gdm/Xauthority\0"
         "XDG_SESSION_TYPE=wayland\0XDG_RUNTIME_DIR=/run/user/1000\0LANG=de_DE.UTF-8\0"s,
         {{"DISPLAY", ":0"},
          {"WAYLAND_DISPLAY", "wayland-0"},
          {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"XDG_RUNTIME_DIR", "/run/user/1000"},
          {"LANG", "de_DE.UTF-8"}}},
        {"loader and shell variables are never taken",
         "LD_PRELOAD=/tmp/x.so\0LD_LIBRARY_PATH=/tmp\0PATH=/tmp\0BASH_ENV=/tmp/x\0DISPLAY=:1\0"s,
         {{"DISPLAY", ":1"}}},
        {"the first of a name counts, even when malformed", "DISPLAY=:0 ; reboot\0DISPLAY=:9\0"s, {}},
        {"another user's runtime folder",
         "XDG_RUNTIME_DIR=/run/user/0\0DISPLAY=localhost:10.0\0"s,
         {{"DISPLAY", "localhost:10.0"}}},
        {"paths that climb out or carry control bytes",
         "XAUTHORITY=/home/a/../../etc/shadow\0WAYLAND_DISPLAY=../../tmp/sock\0LANG=C\nX\0"s,
         {}},
        {"a relative authority file and an unknown session type",
         "XAUTHORITY=.Xauthority\0XDG_SESSION_TYPE=evil\0"s,
         {}},
        {"no terminating NUL, empty entries, no '='", "\0\0=x\0DISPLAY\0DISPLAY=:3"s, {{"DISPLAY", ":3"}}},
        {"a value over the limit", "DISPLAY=:"s + std::string(2000, '1') + "\0LANG=C\0"s, {{"LANG", "C"}}},
        {"nothing", ""s, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(displayVariables(c.image, 1000), c.expected);
    }
}

TEST(ProcessEnvironment, ReadsAProcessEnvironmentAndDropsAnEntryCutByTheLimit) {
    ProcessOptions o;
    o.program = "/usr/bin/sleep";
    o.arguments = {"1000"};
    o.environment = Variables{{"AAA", "1"}, {"BBB", std::string(100, 'b')}, {"DISPLAY", ":5"}};
    std::atomic<bool> done{false};
    auto child = Process::start(o, nullptr, [&](ProcessResult) { done = true; });
    ASSERT_GT(child->pid(), 0);
    ASSERT_TRUE(test::eventually([&] { return ProcessTable().executablePath(child->pid()) == "/usr/bin/sleep"; }));

    auto whole = readProcessEnvironment(child->pid());
    ASSERT_TRUE(whole);
    EXPECT_EQ(displayVariables(*whole, 0), (Variables{{"DISPLAY", ":5"}}));
    // The environment is sorted: AAA=1, BBB=..., DISPLAY=:5. Cut inside BBB, only AAA is whole.
    auto cut = readProcessEnvironment(child->pid(), "/proc", 20);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, "AAA=1\0"s);
    EXPECT_FALSE(readProcessEnvironment(-1));

    child->signal(SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return done.load(); }));
}

TEST(FoundProcess, OpensOnlyTheProcessThatWasFoundAndSignalsItThroughItsPidfd) {
    std::atomic<int> endSignal{-1};
    ProcessOptions o;
    o.program = "/usr/bin/sleep";
    o.arguments = {"1000"};
    auto child = Process::start(o, nullptr, [&](ProcessResult r) { endSignal = r.terminationSignal; });
    const pid_t pid = child->pid();
    ASSERT_TRUE(test::eventually([&] { return ProcessTable().executablePath(pid) == "/usr/bin/sleep"; }));
    auto info = ProcessTable().lookup(pid);
    ASSERT_TRUE(info);

    EXPECT_FALSE(FoundProcess::open(pid, info->startTime + 1, "/usr/bin/sleep"));  // the pid was reused
    EXPECT_FALSE(FoundProcess::open(pid, info->startTime, "/usr/bin/other"));      // runs something else
    EXPECT_FALSE(FoundProcess::open(0, info->startTime, "/usr/bin/sleep"));

    auto found = FoundProcess::open(pid, info->startTime, "/usr/bin/sleep");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isRunning());
    EXPECT_FALSE(found->signal(SIGKILL));
    ASSERT_TRUE(test::eventually([&] { return endSignal.load() >= 0; }));
    EXPECT_EQ(endSignal.load(), SIGKILL);
    // Reaped: the pidfd refuses, whoever has the pid now.
    EXPECT_FALSE(found->isRunning());
    EXPECT_TRUE(found->signal(SIGTERM));
}

}  // namespace
}  // namespace kavlo
