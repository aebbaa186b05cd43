#include "platform/peer/RunningApplications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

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

// Desktop entries, programs and wrappers under a temporary root, and a fake /proc whose
// processes run them.
class DesktopEntryMatch : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(root.path());
        for (const char* d : {"apps1", "apps2", "bin", "opt", "proc"}) fs::create_directories(base / d);
    }

    // An executable that is no script.
    fs::path program(const std::string& relative) {
        fs::path p = base / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "\x7f" "ELF binary";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    fs::path script(const std::string& relative, const std::string& text) {
        fs::path p = base / relative;
        std::ofstream(p) << text;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    void entry(const std::string& folder, const std::string& name, const std::string& text) {
        std::ofstream(base / folder / name) << text;
    }
    static std::string app(const std::string& exec) {
        return "[Desktop Entry]\nName=X\nType=Application\nExec=" + exec + "\n";
    }
    void process(int pid, const fs::path& exe, const std::string& cgroup = "0::/\n") {
        writeProcess(base / "proc", {pid, cgroup, "", "", 1, exe.string()});
    }
    RunningApplications apps() const {
        return RunningApplications((base / "proc").string(), RunningApplications::defaultIdentifierMap(),
                                   {(base / "apps1").string(), (base / "apps2").string(), (base / "missing").string()},
                                   (base / "nowhere").string() + ":" + (base / "bin").string());
    }

    test::TempRoot root;
    fs::path base;
};

TEST_F(DesktopEntryMatch, ExecNamesTheExecutable) {
    const std::string b = base.string();
    // By absolute path, with a field code.
    auto firefox = program("opt/firefox/firefox-esr");
    entry("apps1", "firefox-esr.desktop", app(b + "/opt/firefox/firefox-esr %u"));
    // By name through the search path.
    auto chromium = program("bin/chromium");
    entry("apps1", "chromium.desktop", app("chromium %U"));
    // Through a symlink, and a process whose exe link names the symlink too.
    auto chrome = program("opt/chrome/chrome");
    fs::create_symlink(chrome, base / "bin/google-chrome");
    entry("apps1", "google-chrome.desktop", app("google-chrome"));
    // Through two wrapper scripts: one by name, one by absolute path.
    auto epiphany = program("opt/epiphany/epiphany-bin");
    script("bin/epiphany-real", "#!/bin/sh\nexec " + epiphany.string() + " \"$@\"\n\n");
    script("bin/epiphany", "#!/bin/sh\n# launcher\nexport GDK_BACKEND=x11\nexec epiphany-real \"$@\"\n");
    entry("apps1", "org.gnome.Epiphany.desktop", app("epiphany"));
    // A quoted program with a space, an escaped space in the key's string form; not in the table.
    auto spaced = program("opt/My App/run");
    entry("apps2", "com.example.Spaced.desktop", app("\"" + b + "/opt/My\\sApp/run\" --flag"));
    // A wrapper whose exec the shell would expand is not followed.
    auto expanded = program("opt/expanded/bin");
    script("bin/expanded", "#!/bin/sh\nDIR=" + b + "/opt/expanded\nexec $DIR/bin \"$@\"\n");
    entry("apps1", "expanded.desktop", app("expanded"));
    // Neither a link nor an Exec outside the main group counts.
    auto linked = program("opt/linked/linked");
    entry("apps1", "linked.desktop", "[Desktop Entry]\nType=Link\nExec=" + linked.string() + "\n");
    auto action = program("opt/action/action");
    entry("apps1", "action.desktop",
          "[Desktop Entry]\nType=Application\nName=A\n[Desktop Action new]\nExec=" + action.string() + "\n");
    // An interpreter runs many programs: the one entry that starts a script with it says nothing.
    auto python = program("bin/python3.11");
    entry("apps1", "some-tool.desktop", app("python3.11 /usr/share/some-tool/main.py"));
    // An earlier folder's entry hides a later one of the same id.
    auto hiddenA = program("opt/a/a");
    auto hiddenB = program("opt/b/b");
    entry("apps1", "twice.desktop", app(hiddenA.string()));
    entry("apps2", "twice.desktop", app(hiddenB.string()));
    // Of two entries for one program, the one the table knows wins over the first by name.
    auto shared = program("opt/shared/firefox");
    entry("apps1", "aaa-private-window.desktop", app(shared.string() + " --private-window"));
    entry("apps2", "firefox.desktop", app(shared.string()));
    // Too big to be a desktop entry.
    auto big = program("opt/big/big");
    entry("apps1", "big.desktop", app(big.string()) + "Comment=" + std::string(70 * 1024, 'x') + "\n");
    auto unlisted = program("opt/unlisted/tool");

    struct Case {
        const char* name;
        int pid;
        fs::path exe;
        std::optional<std::string> applicationId;
    };
    const Case cases[] = {
        {"absolute Exec", 100, firefox, "org.mozilla.firefox"},
        {"Exec by name", 101, chromium, "org.chromium.Chromium"},
        {"Exec through a symlink", 102, chrome, "com.google.Chrome"},
        {"exe link to the symlink", 103, base / "bin/google-chrome", "com.google.Chrome"},
        {"through wrappers", 104, epiphany, "org.gnome.Epiphany"},
        {"quoted Exec", 105, spaced, "com.example.Spaced"},
        {"expanding wrapper", 106, expanded, std::nullopt},
        {"link entry", 107, linked, std::nullopt},
        {"Exec of an action", 108, action, std::nullopt},
        {"interpreter", 109, python, std::nullopt},
        {"first folder's entry", 110, hiddenA, "twice"},
        {"hidden entry", 111, hiddenB, std::nullopt},
        {"known id of two", 112, shared, "org.mozilla.firefox"},
        {"oversized entry", 113, big, std::nullopt},
        {"no entry", 114, unlisted, std::nullopt},
    };
    for (const auto& c : cases) process(c.pid, c.exe);
    auto running = apps();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(running.applicationIdForPid(c.pid), c.applicationId);
        EXPECT_EQ(running.identifierForPid(c.pid), c.applicationId.value_or(c.exe.string()));
    }
}

TEST_F(DesktopEntryMatch, MetadataAndScopeWinOverExec) {
    auto firefox = program("opt/firefox/firefox");
    entry("apps1", "firefox.desktop", app(firefox.string()));
    process(200, firefox, kUserSlice + "app-gnome-org.gnome.Terminal-3.scope\n");
    writeProcess(base / "proc", {201, "0::/\n", "", "[Application]\nname=org.example.Sandboxed\n", 1, firefox.string()});
    writeProcess(base / "proc",
                 {202, "0::/\n", env({"GIO_LAUNCHED_DESKTOP_FILE=/x/epiphany.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=202"}),
                  "", 1, firefox.string()});
    auto running = apps();
    EXPECT_EQ(running.identifierForPid(200), "org.gnome.Terminal");
    EXPECT_EQ(running.identifierForPid(201), "org.example.Sandboxed");
    EXPECT_EQ(running.identifierForPid(202), "org.gnome.Epiphany");
}

// The index is made once, and again when a folder changes.
TEST_F(DesktopEntryMatch, FolderChangeRefreshesTheIndex) {
    auto browser = program("opt/browser/browser");
    process(300, browser);
    auto running = apps();
    EXPECT_EQ(running.applicationIdForPid(300), std::nullopt);

    // The folder's time is set apart, so the change shows even where times are coarse.
    auto touch = [this](const char* folder, long seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (base / folder).c_str(), times, 0), 0);
    };
    entry("apps2", "chromium.desktop", app(browser.string()));
    touch("apps2", 1000000000);
    EXPECT_EQ(running.applicationIdForPid(300), "org.chromium.Chromium");

    // A new entry of the same id in the first folder hides the other.
    entry("apps1", "chromium.desktop", app("/nonexistent/chromium"));
    touch("apps1", 1000000001);
    EXPECT_EQ(running.applicationIdForPid(300), std::nullopt);

    fs::remove(base / "apps1/chromium.desktop");
    touch("apps1", 1000000002);
    EXPECT_EQ(running.applicationIdForPid(300), "org.chromium.Chromium");

    // A folder that did not exist when the index was made counts once it appears.
    fs::create_directories(base / "missing");
    entry("missing", "google-chrome.desktop", app(browser.string()));
    fs::remove(base / "apps2/chromium.desktop");
    touch("apps2", 1000000003);
    EXPECT_EQ(running.applicationIdForPid(300), "com.google.Chrome");
}

// A real process of a program named by a desktop entry, read through the real /proc.
TEST_F(DesktopEntryMatch, RealProcessOfAnEntry) {
    RunningApplications probe;
    if (probe.applicationIdForPid(::getpid())) GTEST_SKIP() << "the tests run inside an application scope";
    fs::path sleeper = base / "bin/kavlo-test-sleeper";
    fs::copy_file(fs::canonical(test::findProgram("sleep")), sleeper);
    fs::permissions(sleeper, fs::perms::owner_all);
    fs::create_symlink(sleeper, base / "opt/sleeper-link");
    entry("apps1", "com.example.Sleeper.desktop", app((base / "opt/sleeper-link").string() + " 30"));
    RunningApplications running("/proc", RunningApplications::defaultIdentifierMap(), {(base / "apps1").string()}, "");

    test::ChildProcess child;
    ASSERT_TRUE(child.start({sleeper.string(), "30"})) << child.error();
    EXPECT_EQ(running.applicationIdForPid(child.pid()), "com.example.Sleeper");
    EXPECT_EQ(running.identifierForPid(child.pid()), "com.example.Sleeper");
    child.sendSignal(SIGKILL);
    child.wait();
}

}  // namespace
}  // namespace kavlo
