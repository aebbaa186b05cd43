#include "platform/peer/RunningApplications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

// A /proc/PID folder with the files the look-up reads.
struct FakeProcess {
    int pid;
    std::string cgroup;
    std::string environ;        // NUL-separated
    std::string flatpakInfo;    // empty: none
    int parent = 1;
    std::string exe = "/usr/lib/somewhere/app-binary";
};

void writeProcess(const fs::path& proc, const FakeProcess& p) {
    fs::path dir = proc / std::to_string(p.pid);
    fs::create_directories(dir / "root");
    std::ofstream(dir / "cgroup") << p.cgroup;
    std::ofstream(dir / "environ", std::ios::binary) << p.environ;
    if (!p.flatpakInfo.empty()) std::ofstream(dir / "root/.flatpak-info") << p.flatpakInfo;
    std::ofstream(dir / "stat") << p.pid << " (app binary) S " << p.parent
                                << " 1 1 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 1 0 5000 1000000 100"
                                   " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0"
                                   " 0 0 0 0 0 0 0 0\n";
    fs::create_symlink(p.exe, dir / "exe");
}

std::string env(std::initializer_list<std::string> entries) {
    std::string out;
    for (const auto& e : entries) out += e + '\0';
    return out;
}

const std::string kUserSlice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";

TEST(RunningApplications, IdentityFromScopeFlatpakSnapAndLaunchEnvironment) {
    struct Case {
        const char* name;
        FakeProcess process;
        std::optional<std::string> applicationId;
    };
    const std::string exe = "/usr/lib/somewhere/app-binary";
    const Case cases[] = {
        {"gnome scope, mapped", {10, kUserSlice + "app-gnome-firefox-1234.scope\n", "", ""}, "org.mozilla.firefox"},
        {"scope without launcher", {11, kUserSlice + "app-chromium-77.scope\n", "", ""}, "org.chromium.Chromium"},
        {"escaped dash", {12, kUserSlice + "app-gnome-google\\x2dchrome-99.scope\n", "", ""}, "com.google.Chrome"},
        {"flatpak scope", {13, kUserSlice + "app-flatpak-org.gnome.Epiphany-5678.scope\n", "", ""}, "org.gnome.Epiphany"},
        {"unmapped id kept", {14, kUserSlice + "app-gnome-org.gnome.Terminal-12.scope\n", "", ""}, "org.gnome.Terminal"},
        {"service unit", {15, kUserSlice + "app-gnome-firefox\\x2desr@a1b2.service\n", "", ""}, "org.mozilla.firefox"},
        {"innermost unit wins", {16, kUserSlice + "app-gnome-org.gnome.Terminal-12.scope/app-firefox-3.scope\n", "", ""}, "org.mozilla.firefox"},
        {"snap", {17, kUserSlice + "snap.chromium.chromium-1b2c3d.scope\n", "", ""}, "org.chromium.Chromium"},
        {"flatpak metadata", {18, "0::/\n", "", "[Application]\nname=org.mozilla.firefox\nruntime=x\n"}, "org.mozilla.firefox"},
        {"flatpak name outside its group", {19, "0::/\n", "", "[Instance]\nname=evil\n"}, std::nullopt},
        {"GIO launched this process", {20, "0::/\n", env({"A=b", "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/epiphany.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=20"}), ""}, "org.gnome.Epiphany"},
        // A child inherits the variable from what GIO launched; it gets the parent rule instead.
        {"GIO launched another process", {21, "0::/\n", env({"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.Terminal.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=5"}), ""}, std::nullopt},
        {"session scope is no application", {22, "0::/user.slice/user-1000.slice/session-2.scope\n", "", ""}, std::nullopt},
        {"app.slice itself is no application", {23, "0::/user.slice/user-1000.slice/user@1000.service/app.slice\n", "", ""}, std::nullopt},
        {"empty id", {24, kUserSlice + "app-gnome--1.scope\n", "", ""}, std::nullopt},
        {"cgroup v1 lines", {25, "12:pids:/user.slice\n1:name=systemd:" + kUserSlice.substr(3) + "app-gnome-epiphany-4.scope\n", "", ""}, "org.gnome.Epiphany"},
    };
    test::TempRoot root;
    fs::path proc = root.path() / "proc";
    for (const auto& c : cases) writeProcess(proc, c.process);
    RunningApplications apps(proc.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apps.applicationIdForPid(c.process.pid), c.applicationId);
        // Without an application ID the executable is the identity.
        EXPECT_EQ(apps.identifierForPid(c.process.pid), c.applicationId.value_or(exe));
    }
    EXPECT_EQ(apps.identifierForPid(999), std::nullopt);
    EXPECT_EQ(apps.identifierForPid(0), std::nullopt);
}

TEST(RunningApplications, ParentAndCustomTable) {
    test::TempRoot root;
    fs::path proc = root.path() / "proc";
    writeProcess(proc, {40, kUserSlice + "app-gnome-mybrowser-1.scope\n", "", "", 1});
    writeProcess(proc, {41, "0::/\n", "", "", 40, "/opt/mybrowser/helper"});
    RunningApplications apps(proc.string(), {{"mybrowser", "com.example.Browser"}});
    EXPECT_EQ(apps.identifierForPid(40), "com.example.Browser");
    EXPECT_EQ(apps.applicationIdForPid(41), std::nullopt);
    EXPECT_EQ(apps.identifierForPid(41), "/opt/mybrowser/helper");
    EXPECT_EQ(apps.parentPid(41), 40);
    EXPECT_EQ(apps.parentPid(999), std::nullopt);
    // The default table is not consulted when one is given.
    writeProcess(proc, {42, kUserSlice + "app-gnome-firefox-1.scope\n", "", ""});
    EXPECT_EQ(apps.identifierForPid(42), "firefox");
}

// A process started from a shell, outside any desktop scope, is known by its executable.
TEST(RunningApplications, ShellStartedProcessGetsExecutablePath) {
    RunningApplications apps;
    if (apps.applicationIdForPid(::getpid())) GTEST_SKIP() << "the tests run inside an application scope";
    test::ChildProcess shell;
    ASSERT_TRUE(shell.start({"/bin/sh", "-c", "sleep 30 & echo started $!; wait"})) << shell.error();
    ASSERT_TRUE(shell.waitForOutput("\n"));
    auto out = shell.outputSoFar();
    pid_t sleeper = std::stoi(out.substr(out.find(' ') + 1));
    // The shell's fork runs the shell until it has executed sleep.
    const std::string sleepPath = fs::canonical(test::findProgram("sleep")).string();
    for (int i = 0; i < 500 && apps.identifierForPid(sleeper) != sleepPath; ++i) ::usleep(10000);

    EXPECT_EQ(apps.applicationIdForPid(sleeper), std::nullopt);
    EXPECT_EQ(apps.identifierForPid(sleeper), sleepPath);
    EXPECT_EQ(apps.parentPid(sleeper), shell.pid());
    EXPECT_EQ(apps.parentPid(shell.pid()), ::getpid());
    ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace kavlo
