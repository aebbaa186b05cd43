#include "platform/peer/RunningApplications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/process/ProcessTable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

// A /proc/PID folder with the files the look-up reads.
struct FakeProcess {
    int pid;
    std::string cgroup;
    std::string environ;      // NUL-separated
    std::string flatpakInfo;  // empty: none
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
        std::ofstream(p, std::ios::binary) << "\x7f"
                                              "ELF binary";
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

// What a user's own processes can set carries no weight: the systemd unit names of their
// user manager, GIO's launch environment, a flatpak-info of their own and the path their own
// mount namespace shows. Each process below runs a system program no desktop entry starts,
// while an entry for "firefox" exists.
TEST_F(DesktopEntryMatch, ForgedSourcesCarryNoWeight) {
    auto firefox = program("opt/firefox/firefox");
    entry("apps1", "firefox.desktop", app(firefox.string()));
    auto tool = program("opt/tool/tool");
    struct Case {
        const char* name;
        FakeProcess process;
    };
    const Case cases[] = {
        {"gnome scope", {10, kUserSlice + "app-gnome-firefox-1234.scope\n", "", ""}},
        {"service unit", {11, kUserSlice + "app-gnome-firefox\\x2desr@a1b2.service\n", "", ""}},
        {"snap scope", {12, kUserSlice + "snap.firefox.firefox-1b2c3d.scope\n", "", ""}},
        {"flatpak scope", {13, kUserSlice + "app-flatpak-org.mozilla.firefox-5678.scope\n", "", ""}},
        {"GIO launch environment",
         {14, "0::/\n",
          env({"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/firefox.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=14",
               "BAMF_DESKTOP_FILE_HINT=firefox.desktop"}),
          ""}},
        {"flatpak-info without the installed app", {15, "0::/\n", "", "[Application]\nname=org.mozilla.firefox\n"}},
    };
    for (const auto& c : cases) {
        FakeProcess p = c.process;
        p.exe = tool.string();
        writeProcess(base / "proc", p);
    }
    auto running = apps();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(running.applicationIdForPid(c.process.pid), std::nullopt);
        EXPECT_EQ(running.identifierForPid(c.process.pid), tool.string());
    }
    // An exe link that does not name, here, the file the process runs: its path is marked.
    writeProcess(base / "proc", {16, "0::/\n", "", "", 1, "/usr/lib/somewhere/app-binary"});
    EXPECT_EQ(running.applicationIdForPid(16), std::nullopt);
    EXPECT_EQ(running.identifierForPid(16), "/usr/lib/somewhere/app-binary (unverified)");
    EXPECT_EQ(running.identifierForPid(999), std::nullopt);
    EXPECT_EQ(running.identifierForPid(0), std::nullopt);
}

// An executable, entry or wrapper that a user could have written or replaced matches nothing;
// root's files in root's folders do, a sticky world-writable folder above them included.
TEST_F(DesktopEntryMatch, OnlyRootOwnedFilesCount) {
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        std::string id;
        std::function<fs::path()> make;  // the executable a process runs
        bool matches;
    };
    auto chown = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), nobody, nobody), 0); };
    const std::vector<Case> cases = {
        {"root's program", "com.example.Root", [&] { return program("opt/root/prog"); }, true},
        {"program owned by a user", "com.example.UserFile",
         [&] {
             auto p = program("opt/userfile/prog");
             chown(p);
             return p;
         },
         false},
        {"folder owned by a user", "com.example.UserFolder",
         [&] {
             auto p = program("opt/userfolder/prog");
             chown(p.parent_path());
             return p;
         },
         false},
        {"world-writable folder", "com.example.OpenFolder",
         [&] {
             auto p = program("opt/open/prog");
             fs::permissions(p.parent_path(), fs::perms::all);
             return p;
         },
         false},
        {"group-writable program", "com.example.GroupFile",
         [&] {
             auto p = program("opt/group/prog");
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_write);
             return p;
         },
         false},
        {"sticky world-writable folder", "com.example.Sticky",
         [&] {
             auto p = program("opt/sticky/inner/prog");
             fs::permissions(p.parent_path().parent_path(), fs::perms::all | fs::perms::sticky_bit);
             return p;
         },
         true},
        {"entry owned by a user", "com.example.UserEntry", [&] { return program("opt/userentry/prog"); }, false},
        {"wrapper owned by a user", "com.example.UserWrapper", [&] { return program("opt/userwrapper/prog"); }, false},
    };
    int pid = 500;
    std::vector<std::pair<int, const Case*>> started;
    for (const auto& c : cases) {
        fs::path exe = c.make();
        std::string exec = exe.string();
        if (std::string(c.name) == "wrapper owned by a user") {
            auto wrapper = script("bin/user-wrapper", "#!/bin/sh\nexec " + exe.string() + " \"$@\"\n");
            chown(wrapper);
            exec = wrapper.string();
        }
        entry("apps1", c.id + ".desktop", app(exec));
        if (std::string(c.name) == "entry owned by a user") chown(base / "apps1" / (c.id + ".desktop"));
        process(pid, exe);
        started.emplace_back(pid++, &c);
    }
    auto running = apps();
    for (const auto& [p, c] : started) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(running.applicationIdForPid(p), c->matches ? std::optional<std::string>(c->id) : std::nullopt);
    }
}

// A sandbox's id counts from root's metadata only: a snap's image, or a flatpak-info of root's
// whose sandbox /app is that application's installed tree.
TEST_F(DesktopEntryMatch, SandboxIdsFromRootOwnedMetadata) {
    const fs::path installed = base / "flatpak/app/org.example.Sandboxed/current/active/files";
    fs::create_directories(installed);
    fs::create_directories(base / "elsewhere");
    auto flatpakExe = program("opt/flatpak-app/bin");
    const std::string info = "[Application]\nname=org.example.Sandboxed\n";
    struct Case {
        const char* name;
        int pid;
        fs::path app;  // what /proc/PID/root/app is
        int infoMode;
        uid_t infoOwner;
        std::optional<std::string> applicationId;
    };
    const Case cases[] = {
        {"installed flatpak", 600, installed, 0644, 0, "org.example.Sandboxed"},
        {"another /app", 601, base / "elsewhere", 0644, 0, std::nullopt},
        {"writable metadata", 602, installed, 0666, 0, std::nullopt},
        {"metadata of a user", 603, installed, 0644, 65534, std::nullopt},
    };
    for (const auto& c : cases) {
        writeProcess(base / "proc", {c.pid, "0::/\n", "", info, 1, flatpakExe.string()});
        fs::path root = base / "proc" / std::to_string(c.pid) / "root";
        fs::create_directory_symlink(c.app, root / "app");
        ASSERT_EQ(::chmod((root / ".flatpak-info").c_str(), static_cast<mode_t>(c.infoMode)), 0);
        ASSERT_EQ(::chown((root / ".flatpak-info").c_str(), c.infoOwner, c.infoOwner), 0);
    }
    auto snapped = program("snap/firefox/123/usr/lib/firefox/firefox");
    process(610, snapped);
    auto userSnap = program("snap/tool/1/tool");
    ASSERT_EQ(::chown(userSnap.c_str(), 65534, 65534), 0);
    process(611, userSnap);

    RunningApplications running((base / "proc").string(), RunningApplications::defaultIdentifierMap(),
                                {(base / "apps1").string()}, "", (base / "flatpak").string(), (base / "snap").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(running.applicationIdForPid(c.pid), c.applicationId);
    }
    EXPECT_EQ(running.applicationIdForPid(610), "org.mozilla.firefox");
    EXPECT_EQ(running.applicationIdForPid(611), std::nullopt);
    EXPECT_EQ(running.identifierForPid(611), userSnap.string());
}

// What a process's executable and sandbox showed is kept a while for the same file and root,
// never across an exec (another program, a program of a user's, back again) or a new root.
TEST_F(DesktopEntryMatch, AnExecOrANewRootIsSeenAtOnce) {
    auto browser = program("opt/browser/browser");
    entry("apps1", "chromium.desktop", app(browser.string()));
    auto other = program("opt/other/other");
    entry("apps1", "com.example.Other.desktop", app(other.string()));
    auto users = program("opt/users/tool");
    entry("apps1", "com.example.Users.desktop", app(users.string()));
    ASSERT_EQ(::lchown(users.c_str(), 65534, 65534), 0);
    const fs::path installed = base / "flatpak/app/org.example.Sandboxed/current/active/files";
    fs::create_directories(installed);
    writeProcess(base / "proc", {700, "0::/\n", "", "", 1, browser.string()});
    RunningApplications running((base / "proc").string(), RunningApplications::defaultIdentifierMap(),
                                {(base / "apps1").string()}, "", (base / "flatpak").string(), "");

    const fs::path exe = base / "proc/700/exe";
    auto exec = [&](const fs::path& program) {
        fs::remove(exe);
        fs::create_symlink(program, exe);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> applicationId;
    };
    const fs::path sandboxRoot = base / "sandbox-root";
    const Step steps[] = {
        {"the first look", [] {}, "org.chromium.Chromium"},
        {"looked at again", [] {}, "org.chromium.Chromium"},
        {"an exec of another program", [&] { exec(other); }, "com.example.Other"},
        {"an exec of a user's program", [&] { exec(users); }, std::nullopt},
        {"back to the first", [&] { exec(browser); }, "org.chromium.Chromium"},
        {"a sandbox's root",
         [&] {
             fs::create_directories(sandboxRoot);
             std::ofstream(sandboxRoot / ".flatpak-info") << "[Application]\nname=org.example.Sandboxed\n";
             fs::create_directory_symlink(installed, sandboxRoot / "app");
             fs::remove_all(base / "proc/700/root");
             fs::create_directory_symlink(sandboxRoot, base / "proc/700/root");
         },
         "org.example.Sandboxed"},
        {"out of it again",
         [&] {
             fs::remove(base / "proc/700/root");
             fs::create_directories(base / "proc/700/root");
         },
         "org.chromium.Chromium"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(running.applicationIdForPid(700), step.applicationId);
    }
}

TEST_F(DesktopEntryMatch, ParentAndCustomTable) {
    auto browser = program("opt/mybrowser/mybrowser");
    entry("apps1", "mybrowser.desktop", app(browser.string()));
    auto helper = program("opt/mybrowser/helper");
    process(40, browser);
    writeProcess(base / "proc", {41, "0::/\n", "", "", 40, helper.string()});
    RunningApplications running((base / "proc").string(), {{"mybrowser", "com.example.Browser"}},
                                {(base / "apps1").string()}, "");
    EXPECT_EQ(running.identifierForPid(40), "com.example.Browser");
    EXPECT_EQ(running.applicationIdForPid(41), std::nullopt);
    EXPECT_EQ(running.identifierForPid(41), helper.string());
    EXPECT_EQ(running.parentPid(41), 40);
    EXPECT_EQ(running.parentPid(999), std::nullopt);
    // The default table is not consulted when one is given.
    auto firefox = program("opt/firefox/firefox");
    entry("apps1", "firefox.desktop", app(firefox.string()));
    process(42, firefox);
    EXPECT_EQ(running.identifierForPid(42), "firefox");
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

// A real process of another uid, started under a forged launch environment and argv[0] and
// placed in a cgroup named like a desktop scope, running its own copy of a program a system
// entry names: it gets no application id. Root's copy of the same program, started plainly,
// does.
TEST_F(DesktopEntryMatch, ForgedRealProcessOfAnotherUser) {
    test::TempRoot shared(test::TempRoot::Reach::everyone);
    const fs::path userFolder = fs::canonical(shared.path()) / "home";
    fs::create_directories(userFolder);
    const fs::path forged = userFolder / "firefox";
    fs::copy_file(fs::canonical(test::findProgram("sleep")), forged);
    ASSERT_EQ(::chown(userFolder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(forged.c_str(), 65534, 65534), 0);
    fs::permissions(forged, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path genuine = program("opt/firefox/firefox");
    fs::copy_file(fs::canonical(test::findProgram("sleep")), genuine, fs::copy_options::overwrite_existing);
    fs::permissions(genuine, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    entry("apps1", "firefox.desktop", app(genuine.string() + " %u"));
    entry("apps1", "firefox-user.desktop", app(forged.string()));
    RunningApplications running("/proc", RunningApplications::defaultIdentifierMap(), {(base / "apps1").string()}, "");

    test::ChildOptions options;
    options.uid = 65534;
    options.gid = 65534;
    options.env = {{"GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/firefox.desktop"},
                   {"BAMF_DESKTOP_FILE_HINT", "/usr/share/applications/firefox.desktop"}};
    test::ChildProcess child;
    ASSERT_TRUE(child.start({test::findProgram("bash"), "-c", "exec -a firefox " + forged.string() + " 30"}, options))
        << child.error();
    for (int i = 0; i < 500 && ProcessTable().executablePath(child.pid()) != forged.string(); ++i) ::usleep(10000);
    ASSERT_EQ(ProcessTable().executablePath(child.pid()), forged.string());

    // A cgroup named like the desktop's scope for Firefox, where the kernel lets us make one.
    const fs::path scope = "/sys/fs/cgroup/systemd/app-gnome-firefox-4242.scope";
    bool scoped = ::mkdir(scope.c_str(), 0755) == 0;
    if (scoped) std::ofstream(scope / "cgroup.procs") << child.pid() << "\n";

    EXPECT_EQ(running.applicationIdForPid(child.pid()), std::nullopt);
    EXPECT_EQ(running.identifierForPid(child.pid()), forged.string());

    test::ChildProcess real;
    ASSERT_TRUE(real.start({genuine.string(), "30"})) << real.error();
    EXPECT_EQ(running.applicationIdForPid(real.pid()), "org.mozilla.firefox");

    child.sendSignal(SIGKILL);
    child.wait();
    real.sendSignal(SIGKILL);
    real.wait();
    if (scoped) ::rmdir(scope.c_str());
}

}  // namespace
}  // namespace kavlo
