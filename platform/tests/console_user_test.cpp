#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/session/ConsoleUser.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeLogind.h"
#include "tests/support/OwnBus.h"
#include "tests/support/Strict.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

// sd-login reads logind's state from /run/systemd. Each case runs in a child process with a
// private mount namespace and an empty /run of its own, where the test plays logind; the host's
// /run is never touched. The fixture's console user also asks logind on the system bus first,
// which that /run does not have: these cases show sd-login answering when logind is not on the
// bus.
std::string inPrivateRun(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "error: pipe";
    pid_t pid = fork();
    if (pid < 0) return "error: fork";
    if (pid == 0) {
        close(pipeFds[0]);
        std::string result;
        if (unshare(CLONE_NEWNS) != 0) {
            result = std::string("skip: no mount namespace: ") + std::strerror(errno);
        } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            result = std::string("skip: cannot mount a private /run: ") + std::strerror(errno);
        } else {
            for (const char* d : {"/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users"}) {
                fs::create_directories(d);
            }
            result = body();
        }
        if (write(pipeFds[1], result.data(), result.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "error: child ended badly";
    return result;
}

// Written the way logind writes them: a new file renamed into place.
void writeState(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    std::ofstream(temp) << text;
    fs::rename(temp, path);
}

void session(const std::string& id, uid_t uid, const std::string& sessionClass) {
    writeState("/run/systemd/sessions/" + id,
               "UID=" + std::to_string(uid) + "\nCLASS=" + sessionClass + "\nACTIVE=1\nSEAT=seat0\n");
}

void activeOnSeat0(const std::string& id, uid_t uid) {
    writeState("/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=" + id + "\nACTIVE_UID=" + std::to_string(uid) + "\n");
}

std::string describe(const std::optional<ConsoleUserInfo>& user) {
    return user ? user->name + ":" + std::to_string(user->uid) : std::string("none");
}

class ConsoleUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixture account file for the names; root's name comes from the account database.
        passwd = fs::temp_directory_path() / ("console-user-passwd-" + std::to_string(getpid()));
        std::ofstream(passwd) << "alice:x:4243:4243::/home/alice:/bin/bash\n"
                                 "bob:x:4244:4244::/home/bob:/bin/bash\n"
                                 "lightdm:x:4242:4242::/var/lib/lightdm:/bin/false\n";
        options.passwdFile = passwd.string();
    }
    void TearDown() override { fs::remove(passwd); }

    std::string run(const std::function<std::string()>& body) {
        std::string result = inPrivateRun(body);
        if (result.rfind("skip:", 0) == 0) skipped = result;
        return result;
    }

    fs::path passwd;
    ConsoleUserOptions options;
    std::string skipped;
};

TEST_F(ConsoleUserTest, TheActiveSessionOfTheSeatIsTheConsoleUserUnlessAGreeterHasIt) {
    struct Case {
        const char* what;
        std::function<void()> state;
        std::string expected;
    };
    const Case cases[] = {
        {"no logind state at all", [] {}, "none"},
        {"a seat without an active session", [] { writeState("/run/systemd/seats/seat0", "IS_SEAT0=1\n"); }, "none"},
        {"a user session",
         [] {
             session("c1", 4243, "user");
             activeOnSeat0("c1", 4243);
         },
         "alice:4243"},
        {"a user known only to the account database",
         [] {
             session("c2", 0, "user");
             activeOnSeat0("c2", 0);
         },
         "root:0"},
        {"a uid without a name keeps its number",
         [] {
             session("c3", 4999, "user");
             activeOnSeat0("c3", 4999);
         },
         "4999:4999"},
        {"the greeter session class",
         [] {
             session("c4", 4244, "greeter");
             activeOnSeat0("c4", 4244);
         },
         "none"},
        {"a display manager's user",
         [] {
             session("c5", 4242, "user");
             activeOnSeat0("c5", 4242);
         },
         "none"},
        {"another seat's session",
         [] {
             session("c6", 4243, "user");
             writeState("/run/systemd/seats/seat1", "ACTIVE=c6\nACTIVE_UID=4243\n");
         },
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string result = run([&] {
            c.state();
            return describe(ConsoleUser::create(options)->current());
        });
        if (!skipped.empty()) KAVLO_SKIP_MISSING() << skipped;
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(ConsoleUserTest, TheWatchTellsASwitchOnTheSeat) {
    std::string result = run([&] {
        session("c1", 4243, "user");
        session("c2", 4244, "user");
        activeOnSeat0("c1", 4243);
        auto user = ConsoleUser::create(options);
        auto queue = DispatchQueue::create("console-test");
        std::mutex mutex;
        std::condition_variable cv;
        int changes = 0;
        if (auto error = user->startMonitoring(queue, [&] {
                std::lock_guard lock(mutex);
                ++changes;
                cv.notify_all();
            })) {
            return "error: " + error->localizedDescription();
        }
        std::string seen = describe(user->current());
        activeOnSeat0("c2", 4244);  // fast user switching
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return changes > 0; })) return seen + " no-change";
        lock.unlock();
        seen.append(" ").append(describe(user->current()));
        user->stopMonitoring();
        user->stopMonitoring();
        return seen;
    });
    if (!skipped.empty()) KAVLO_SKIP_MISSING() << skipped;
    EXPECT_EQ(result, "alice:4243 bob:4244");
}

TEST_F(ConsoleUserTest, WithoutLogindTheWatchFailsCleanly) {
    std::string result = run([&] {
        fs::remove_all("/run/systemd");
        auto user = ConsoleUser::create(options);
        auto queue = DispatchQueue::create("console-test");
        auto error = user->startMonitoring(queue, [] {});
        std::string text = describe(user->current());
        text += error ? " " + error->domain + ":" + std::to_string(error->code) : " watching";
        user->stopMonitoring();
        return text;
    });
    if (!skipped.empty()) KAVLO_SKIP_MISSING() << skipped;
    EXPECT_EQ(result,
              std::string("none ") + kConsoleUserErrorDomain + ":" + std::to_string(ConsoleUser::kWatchUnavailable));
}

// logind on a bus of the test's own, played by test::FakeLogind, which runs as the test's uid.
class ConsoleUserOnTheBusTest : public ConsoleUserTest {
protected:
    void SetUp() override {
        ConsoleUserTest::SetUp();
        options.logind = busOptions(bus.address());
    }
    LoginSessionsOptions busOptions(const std::string& address) const {
        LoginSessionsOptions logind;
        logind.busAddress = address;
        logind.trustedUid = ::geteuid();
        return logind;
    }
    test::FakeSeat seat(const std::string& id, uid_t uid) const {
        test::FakeSeat s;
        s.sessionId = id;
        s.uid = uid;
        s.leader = ::getpid();
        return s;
    }
    test::OwnBus bus;
};

TEST_F(ConsoleUserOnTheBusTest, LogindsActiveSessionIsTheConsoleUserUnlessAGreeterOrLockScreenHasIt) {
    if (bus.address().empty()) KAVLO_SKIP_MISSING() << "no dbus-daemon for a bus of the test's own";
    test::FakeLogind logind(bus.address(), seat("c1", 4243));
    ASSERT_TRUE(logind.ok()) << logind.error();
    auto user = ConsoleUser::create(options);
    struct Case {
        const char* what;
        std::function<void(test::FakeSeat&)> change;
        bool nobodyActive;
        std::string expected;
    };
    const Case cases[] = {
        {"a user session", [](test::FakeSeat&) {}, false, "alice:4243"},
        {"the account file names the uid before logind does", [](test::FakeSeat& s) { s.userName = "someone-else"; },
         false, "alice:4243"},
        {"logind's name for a uid no file knows",
         [](test::FakeSeat& s) {
             s.uid = 4999;
             s.userName = "zoe";
         },
         false, "zoe:4999"},
        {"a name that is no user name keeps the number",
         [](test::FakeSeat& s) {
             s.uid = 4998;
             s.userName = "eve:x:0:0:\n";
         },
         false, "4998:4998"},
        {"the greeter session class", [](test::FakeSeat& s) { s.sessionClass = "greeter"; }, false, "none"},
        {"the lock screen's session class", [](test::FakeSeat& s) { s.sessionClass = "lock-screen"; }, false, "none"},
        {"a session that is closing", [](test::FakeSeat& s) { s.state = "closing"; }, false, "none"},
        {"a display manager's user in a user session", [](test::FakeSeat& s) { s.uid = 4242; }, false, "none"},
        {"a Wayland session", [](test::FakeSeat& s) { s.type = "wayland"; }, false, "alice:4243"},
        {"nobody active on the seat", [](test::FakeSeat&) {}, true, "none"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeSeat s = seat(std::string("c") + std::to_string(++n), 4243);
        c.change(s);
        ASSERT_TRUE(logind.switchTo(c.nobodyActive ? std::nullopt : std::optional<test::FakeSeat>(s)));
        EXPECT_EQ(describe(user->current()), c.expected);
    }
}

TEST_F(ConsoleUserOnTheBusTest, ASwitchOnLogindsSeatIsToldUntilTheWatchStops) {
    if (bus.address().empty()) KAVLO_SKIP_MISSING() << "no dbus-daemon for a bus of the test's own";
    test::FakeLogind logind(bus.address(), seat("c1", 4243));
    ASSERT_TRUE(logind.ok()) << logind.error();
    auto user = ConsoleUser::create(options);
    auto queue = DispatchQueue::create("console-test");
    std::atomic<int> changes{0};
    ASSERT_FALSE(user->startMonitoring(queue, [&] { ++changes; }));
    EXPECT_EQ(describe(user->current()), "alice:4243");
    ASSERT_TRUE(logind.switchTo(seat("c2", 4244)));  // fast user switching
    EXPECT_TRUE(test::eventually([&] { return changes.load() > 0; })) << "no change was told";
    EXPECT_EQ(describe(user->current()), "bob:4244");
    user->stopMonitoring();
    const int told = changes.load();
    ASSERT_TRUE(logind.switchTo(seat("c3", 4243)));
    queue->sync([] {});
    EXPECT_EQ(changes.load(), told) << "a change was told after the watch stopped";
}

// A logind too slow to answer in time (a loaded machine) is no sign that it left: its last word
// stands rather than the state files' (empty here, as in the whole-service tests); once its name
// has no owner, the state files answer.
TEST_F(ConsoleUserOnTheBusTest, ALateAnswerKeepsLogindsLastWordAndOnlyItsLeavingHandsOverToSdLogin) {
    if (bus.address().empty()) KAVLO_SKIP_MISSING() << "no dbus-daemon for a bus of the test's own";
    auto user = ConsoleUser::create(options);
    {
        test::FakeLogind logind(bus.address(), seat("c1", 4243));
        ASSERT_TRUE(logind.ok()) << logind.error();
        EXPECT_EQ(describe(user->current()), "alice:4243");
        logind.setStalled(true);
        EXPECT_EQ(describe(user->current()), "alice:4243");
        logind.setStalled(false);
        ASSERT_TRUE(logind.switchTo(std::nullopt));
        EXPECT_EQ(describe(user->current()), "none");
        logind.setStalled(true);
        EXPECT_EQ(describe(user->current()), "none");  // nobody stays nobody
        logind.setStalled(false);
        ASSERT_TRUE(logind.switchTo(seat("c2", 4243)));
        EXPECT_EQ(describe(user->current()), "alice:4243");
    }
    EXPECT_TRUE(test::eventually([&] { return describe(user->current()) == "none"; }));
}

// The demo's order: the service is up before logind comes onto its bus, and sd-login's files
// answer until then; logind then answers, and sd-login again once it left.
TEST_F(ConsoleUserOnTheBusTest, SdLoginAnswersWhileLogindIsNotOnTheBusAndLogindsComingIsTold) {
    std::string result = run([&] {
        test::OwnBus own;
        if (own.address().empty()) return std::string("skip: no dbus-daemon for a bus of the test's own");
        session("c1", 4243, "user");
        activeOnSeat0("c1", 4243);
        ConsoleUserOptions o = options;
        o.logind = busOptions(own.address());
        auto user = ConsoleUser::create(o);
        auto queue = DispatchQueue::create("console-test");
        std::atomic<int> changes{0};
        if (auto error = user->startMonitoring(queue, [&] { ++changes; }))
            return std::string("error: ") + error->localizedDescription();
        std::string seen = describe(user->current());
        {
            test::FakeLogind logind(own.address(), seat("c9", 4244));
            if (!logind.ok()) return std::string("error: ") + logind.error();
            if (!test::eventually([&] { return changes.load() > 0; })) return seen + " no-change";
            seen.append(" ").append(describe(user->current()));
            // An impostor's word does not count: with logind trusted as another uid, sd-login.
            ConsoleUserOptions wary = o;
            wary.logind->trustedUid = ::geteuid() + 1;
            seen.append(" ").append(describe(ConsoleUser::create(wary)->current()));
            changes = 0;
        }
        if (!test::eventually([&] { return changes.load() > 0; })) return seen + " no-change-on-leaving";
        seen.append(" ").append(describe(user->current()));
        user->stopMonitoring();
        return seen;
    });
    if (!skipped.empty()) KAVLO_SKIP_MISSING() << skipped;
    EXPECT_EQ(result, "alice:4243 bob:4244 alice:4243 alice:4243");
}

}  // namespace
