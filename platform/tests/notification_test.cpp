// Distributed notifications over a real dbus-daemon: between processes, with the sender's
// credentials from the bus, the service-only rule, the echo of our own posts, malformed input,
// observers removed mid-delivery, and life without (or after losing) the bus.

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/value/PropertyList.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

extern char** environ;

namespace kavlo {

// Readable failure messages for values.
static void PrintTo(const Value& value, std::ostream* out) { *out << PropertyList::toXML(value); }

namespace {

using Center = DistributedNotificationCenter;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // how long a test waits for something that should come at once

// What a child poster sends as user info, so both sides agree on it.
Dictionary childUserInfo(int index) {
    return dict({{"index", index},
                 {"text", "grüße <&> \"quoted\""},
                 {"nested", dict({{"list", Array{1, 2.5, true}}, {"data", Data{0, 1, 2, 255}}})}});
}

// ---- The child's side: the test binary re-executed with KAVLO_NOTIFY_CHILD set ----------------
// fd 3 is a socket to the parent: the child writes its unique bus name on it, and with
// KAVLO_NOTIFY_CHILD_LINGER stays on the bus until the parent closes its end.

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

int childMain() {
    const char* bus = std::getenv("KAVLO_NOTIFY_CHILD_BUS");
    if (!bus) return 2;
    if (const char* uidText = std::getenv("KAVLO_NOTIFY_CHILD_UID")) {
        auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
        // Dropped before connecting: the bus records the uid of the connecting process.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
        if (::geteuid() != uid) return 4;
    }
    const char* posts = std::getenv("KAVLO_NOTIFY_CHILD_POSTS");
    {
        Center center{std::string(bus)};
        if (!center.isConnected()) return 5;
        std::string line = center.uniqueName() + "\n";
        if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
        if (std::getenv("KAVLO_NOTIFY_CHILD_GO")) {
            char c;
            if (::read(3, &c, 1) != 1) return 7;
        }
        int index = 0;
        for (const auto& name : splitList(posts ? posts : "")) {
            bool bare = name.find(".bare") != std::string::npos;
            center.post(name, "from-child", bare ? Dictionary{} : childUserInfo(index));
            ++index;
        }
        if (std::getenv("KAVLO_NOTIFY_CHILD_LINGER")) {
            char c;
            while (::read(3, &c, 1) > 0) {}
        }
    }  // the center sends what is queued before it goes
    return 0;
}

[[maybe_unused]] const bool kChildRole = [] {
    if (std::getenv("KAVLO_NOTIFY_CHILD")) ::_exit(childMain());
    return false;
}();

// ---- The parent's helpers -----------------------------------------------------------------------

// Names of this test process: other suites share the run's bus and post at the same time.
std::string N(const std::string& name) { return name + ".p" + std::to_string(::getpid()); }
using test::eventually;

// Collects what observers receive. The handler shares the inbox's state, so a delivery that comes
// after the Inbox object is gone (an all-names observer on the shared bus) is harmless.
class Inbox {
public:
    Center::Handler handler() {
        return [state = state_](const Notification& note) {
            std::lock_guard lock(state->mutex);
            state->notes.push_back(note);
            state->cv.notify_all();
        };
    }
    // The first notification with this name (and object, when given), waiting for it.
    std::optional<Notification> waitFor(const std::string& name, const std::string& object = {}) {
        std::unique_lock lock(state_->mutex);
        std::optional<Notification> found;
        state_->cv.wait_for(lock, kPatience, [&] {
            for (const auto& n : state_->notes)
                if (n.name == name && (object.empty() || n.object == object)) {
                    found = n;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard lock(state_->mutex);
        std::size_t n = 0;
        for (const auto& note : state_->notes) n += note.name == name;
        return n;
    }
    std::vector<Notification> all() const {
        std::lock_guard lock(state_->mutex);
        return state_->notes;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Notification> notes;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The test binary re-executed as a poster.
class ChildPoster {
public:
    struct Setup {
        std::string bus;
        std::vector<std::string> posts;
        std::optional<uid_t> uid;
        bool linger = true;
        bool waitForGo = false;  // posts only after go()
    };

    explicit ChildPoster(const Setup& setup) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        parentEnd_ = sv[0];
        // Kept away from 3 so the dup2 below always clears close-on-exec.
        int childEnd = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        ::close(sv[1]);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("KAVLO_NOTIFY_CHILD=1");
        env.push_back("KAVLO_NOTIFY_CHILD_BUS=" + setup.bus);
        std::string posts;
        for (const auto& p : setup.posts) posts += p + ",";
        env.push_back("KAVLO_NOTIFY_CHILD_POSTS=" + posts);
        if (setup.uid) env.push_back("KAVLO_NOTIFY_CHILD_UID=" + std::to_string(*setup.uid));
        if (setup.linger) env.push_back("KAVLO_NOTIFY_CHILD_LINGER=1");
        if (setup.waitForGo) env.push_back("KAVLO_NOTIFY_CHILD_GO=1");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char exe[] = "/proc/self/exe";
        char* argv[] = {exe, nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
        if (::posix_spawn(&pid_, exe, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(childEnd);
    }
    ~ChildPoster() { finish(); }
    ChildPoster(const ChildPoster&) = delete;
    ChildPoster& operator=(const ChildPoster&) = delete;

    pid_t pid() const { return pid_; }

    // Lets a child made with waitForGo post.
    void go() {
        char c = 'g';
        if (parentEnd_ >= 0) {
            [[maybe_unused]] ssize_t n = ::write(parentEnd_, &c, 1);
        }
    }

    // The child's unique bus name, as it reports it once connected.
    std::string uniqueName() {
        std::string line;
        while (parentEnd_ >= 0) {
            pollfd p{parentEnd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
            char c;
            if (::read(parentEnd_, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    // Lets the child leave and returns its exit status (-1 when it did not exit normally).
    int finish() {
        if (parentEnd_ >= 0) ::close(parentEnd_);
        parentEnd_ = -1;
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exitStatus_ = (r > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
        return exitStatus_;
    }

private:
    int parentEnd_ = -1;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

// sd-bus used directly, to send what our center never would and to ask the bus driver. The test
// links only our own libraries, so the functions are looked up in the already-loaded libsystemd.
class RawBus {
public:
    explicit RawBus(const std::string& address) {
        auto busNew = fn<int (*)(sd_bus**)>("sd_bus_new");
        auto setAddress = fn<int (*)(sd_bus*, const char*)>("sd_bus_set_address");
        auto setClient = fn<int (*)(sd_bus*, int)>("sd_bus_set_bus_client");
        auto start = fn<int (*)(sd_bus*)>("sd_bus_start");
        if (!busNew || busNew(&bus_) < 0) return;
        if (setAddress(bus_, address.c_str()) < 0 || setClient(bus_, 1) < 0 || start(bus_) < 0) close();
    }
    ~RawBus() { close(); }
    RawBus(const RawBus&) = delete;
    RawBus& operator=(const RawBus&) = delete;

    bool ok() const { return bus_ != nullptr; }

    template <class... Args>
    bool emit(const char* member, const char* signature, Args... args) {
        auto emitSignal =
            fn<int (*)(sd_bus*, const char*, const char*, const char*, const char*, ...)>("sd_bus_emit_signal");
        auto flush = fn<int (*)(sd_bus*)>("sd_bus_flush");
        return emitSignal(bus_, kNotificationPath, kNotificationInterface, member, signature, args...) >= 0 &&
               flush(bus_) >= 0;
    }
    bool emitPosted(const std::string& name, const std::string& object, const std::string& userInfo) {
        return emit(kNotificationMember, "sss", name.c_str(), object.c_str(), userInfo.c_str());
    }

    // org.freedesktop.DBus.NameHasOwner; nullopt when the call fails.
    std::optional<bool> nameHasOwner(const std::string& name) {
        auto call = fn<int (*)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*,
                               sd_bus_message**, const char*, ...)>("sd_bus_call_method");
        auto read = fn<int (*)(sd_bus_message*, const char*, ...)>("sd_bus_message_read");
        auto unref = fn<sd_bus_message* (*)(sd_bus_message*)>("sd_bus_message_unref");
        auto freeError = fn<void (*)(sd_bus_error*)>("sd_bus_error_free");
        sd_bus_error error{nullptr, nullptr, 0};
        sd_bus_message* reply = nullptr;
        std::optional<bool> out;
        if (call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", &error,
                 &reply, "s", name.c_str()) >= 0) {
            int has = 0;
            if (read(reply, "b", &has) >= 0) out = has != 0;
        }
        if (reply) unref(reply);
        freeError(&error);
        return out;
    }

private:
    template <class F>
    static F fn(const char* name) {
        return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
    }
    void close() {
        if (bus_) fn<sd_bus* (*)(sd_bus*)>("sd_bus_flush_close_unref")(bus_);
        bus_ = nullptr;
    }
    sd_bus* bus_ = nullptr;
};

// A dbus-daemon of the test's own, for what the shared one must not do: go away, come back, or
// run the shipped system-bus policy.
class OwnDaemon {
public:
    // `strict`: signals are refused unless an included policy allows them, like a locked-down
    // system bus; the shipped policy file is included.
    OwnDaemon(std::filesystem::path dir, bool strict) : dir_(std::move(dir)) {
        socket_ = dir_ / "bus.socket";
        std::ofstream conf(dir_ / "bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
                "  <type>system</type>\n  <listen>unix:path="
             << socket_.string() << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
             << "    <allow user=\"*\"/>\n";
        if (strict) {
            conf << "    <deny send_type=\"signal\"/>\n    <deny receive_type=\"signal\"/>\n"
                    "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
                    "    <allow send_type=\"method_return\" send_requested_reply=\"true\"/>\n"
                    "    <allow send_type=\"error\" send_requested_reply=\"true\"/>\n"
                    "    <allow receive_type=\"method_return\"/>\n    <allow receive_type=\"error\"/>\n"
                    "  </policy>\n  <include>"
                 << (test::sourceDir() / "packaging/dbus/com.kavlo.DistributedNotification.conf").string()
                 << "</include>\n";
        } else {
            conf << "    <allow send_type=\"signal\"/>\n    <allow receive_type=\"signal\"/>\n"
                    "    <allow send_type=\"method_call\"/>\n    <allow receive_type=\"method_call\"/>\n"
                    "    <allow send_type=\"method_return\"/>\n    <allow receive_type=\"method_return\"/>\n"
                    "    <allow send_type=\"error\"/>\n    <allow receive_type=\"error\"/>\n  </policy>\n";
        }
        conf << "</busconfig>\n";
    }
    ~OwnDaemon() { stop(); }
    OwnDaemon(const OwnDaemon&) = delete;
    OwnDaemon& operator=(const OwnDaemon&) = delete;

    std::string address() const { return "unix:path=" + socket_.string(); }

    // Starts the daemon and returns once it accepts connections (it prints its address then).
    bool start() {
        std::filesystem::remove(socket_);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        int writeEnd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
        ::close(pipeFds[1]);
        std::string configArg = "--config-file=" + (dir_ / "bus.conf").string();
        char exe[] = "/usr/bin/dbus-daemon";
        char nofork[] = "--nofork";
        char print[] = "--print-address=3";
        char* argv[] = {exe, configArg.data(), nofork, print, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd, 3);
        int r = ::posix_spawn(&pid_, exe, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(writeEnd);
        if (r != 0) {
            pid_ = -1;
            ::close(pipeFds[0]);
            return false;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        char buffer[512];
        bool ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) > 0 &&
                     ::read(pipeFds[0], buffer, sizeof buffer) > 0;
        ::close(pipeFds[0]);
        return ready;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

// Log lines, for the drops whose only outward sign is the log.
class LogCapture {
public:
    LogCapture() {
        log::addConsoleSink();
        log::addCallbackSink([this](log::Level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { log::resetSinks(); }
    bool contains(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus = test::privateBusAddress();
        if (bus.empty()) KAVLO_SKIP_MISSING() << "no private bus in this run";
    }
    Center::Options on(const std::string& address) {
        Center::Options o;
        o.busAddress = address;
        return o;
    }

    std::string bus;
    // Declared before any center, so centers go first and the queue drains after them.
    Inbox inbox;
    DispatchQueuePtr queue = DispatchQueue::create("notify-test");
};

// ---- The service-only rule ----------------------------------------------------------------------

TEST(NotificationNames, ServiceOnlyNamesAreThoseUnderTheServicesPrefixes) {
    struct Case {
        const char* name;
        bool serviceOnly;
    };
    const Case cases[] = {
        {"com.kavlo.KavloService.statusChanged", true},
        {"com.kavlo.KavloService.statusUIChanged", true},
        {"com.kavlo.service.horaluxrequest", true},
        {"com.kavlo.service", true},  // the stem itself is no user's to send either
        {"com.kavlo.KavloService", true},
        {"com.kavlo.KavloSorvelService.statusChanged", true},  // the older edition's service
        {"com.kavlo.KavloSorvelServiceX.statusChanged", false},
        {"com.kavlo.horaluxresponse", false},
        {"com.kavlo.horaluxtermination", false},
        {"com.kavlo.KavloServiceStatus", false},  // a different name, not under the prefix
        {"com.kavlo.serviceX.y", false},
        {"com.kavlo.Service.horaluxrequest", false},  // names are exact; observers match exactly
        {"xcom.kavlo.service.a", false},
        {"com.kavlo.", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isServiceOnlyNotificationName(c.name), c.serviceOnly) << c.name;
}

// ---- Between processes --------------------------------------------------------------------------

TEST_F(NotificationTest, PostFromAnotherProcessArrivesWithUserInfoAndTheSendersCredentials) {
    Center center(bus);
    ASSERT_TRUE(center.isConnected());
    center.addObserver(N("com.kavlo.test.hello"), queue, inbox.handler());
    center.addObserver(N("com.kavlo.test.hello.bare"), queue, inbox.handler());
    Inbox everything;
    center.addObserver("", queue, everything.handler());

    ChildPoster child({bus, {N("com.kavlo.test.hello"), N("com.kavlo.test.hello.bare")}, std::nullopt, true});
    ASSERT_GT(child.pid(), 0);

    auto hello = inbox.waitFor(N("com.kavlo.test.hello"));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->object, "from-child");
    EXPECT_EQ(hello->userInfo, Value(childUserInfo(0)));
    EXPECT_EQ(hello->senderUid, ::geteuid());
    EXPECT_EQ(hello->senderPid, child.pid());

    auto bare = inbox.waitFor(N("com.kavlo.test.hello.bare"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->userInfo, Value(Dictionary{}));
    EXPECT_EQ(bare->senderPid, child.pid());

    // The all-names observer saw both (among whatever else is on the shared bus).
    ASSERT_TRUE(eventually([&] {
        return everything.count(N("com.kavlo.test.hello")) > 0 && everything.count(N("com.kavlo.test.hello.bare")) > 0;
    }));
    queue->sync([] {});
    EXPECT_EQ(everything.count(N("com.kavlo.test.hello")), 1u);
    EXPECT_EQ(everything.count(N("com.kavlo.test.hello.bare")), 1u);
    EXPECT_EQ(child.finish(), 0);
}

// Whether a service-only name gets through depends on the sender's uid as the bus knows it,
// compared with the receiver's trusted uid; ordinary names get through from anyone.
TEST_F(NotificationTest, ServiceOnlyNamesAreTakenOnlyFromTheTrustedUid) {
    struct Case {
        uid_t childUid;
        uid_t trustedUid;
        bool serviceOnlyDelivered;
    };
    const Case cases[] = {
        {65534, 0, false},
        {0, 0, true},
        {0, 65534, false},  // root is not special; the trusted uid is
        {65534, 65534, true},
    };
    const std::string request = N("com.kavlo.service.horaluxrequest");
    const std::string status = N("com.kavlo.KavloService.statusChanged");
    const std::string reply = N("com.kavlo.horaluxresponse");
    for (const auto& c : cases) {
        SCOPED_TRACE("child uid " + std::to_string(c.childUid) + ", trusted uid " + std::to_string(c.trustedUid));
        Inbox got;
        {
            auto options = on(bus);
            options.trustedUid = c.trustedUid;
            Center center(options);
            for (const auto& name : {request, status, reply}) center.addObserver(name, queue, got.handler());

            // One sender's signals arrive in order, so once the reply is in, the others were decided.
            ChildPoster child({bus, {request, status, reply}, c.childUid, true});
            auto r = got.waitFor(reply);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->senderUid, c.childUid);
            EXPECT_EQ(r->senderPid, child.pid());
            EXPECT_EQ(r->userInfo, Value(childUserInfo(2)));
            EXPECT_EQ(got.count(request), c.serviceOnlyDelivered ? 1u : 0u);
            EXPECT_EQ(got.count(status), c.serviceOnlyDelivered ? 1u : 0u);
            EXPECT_EQ(child.finish(), 0);
        }
        queue->sync([] {});
    }
}

// The lock application's replies are taken only from the process the service started.
TEST_F(NotificationTest, SenderFilterSeesTheBusCredentialsAndDecidesPerObserver) {
    Center center(bus);
    const std::string reply = N("com.kavlo.horaluxresponse");
    ChildPoster started({bus, {reply}, std::nullopt, true, true});
    ChildPoster intruder({bus, {reply}, 65534, true, true});
    ASSERT_GT(started.pid(), 0);
    ASSERT_GT(intruder.pid(), 0);
    const pid_t startedPid = started.pid();

    std::mutex seenMutex;
    std::vector<std::pair<uid_t, pid_t>> seen;
    Inbox filtered;
    // Added first, so on the shared serial queue its deliveries run before the plain observer's.
    center.addObserver(reply, queue, filtered.handler(), [&](uid_t uid, pid_t pid) {
        std::lock_guard lock(seenMutex);
        seen.emplace_back(uid, pid);
        return pid == startedPid;
    });
    center.addObserver(reply, queue, inbox.handler());

    center.post(reply, "own");  // our own post carries our pid: refused by the filter too
    intruder.go();
    started.go();
    ASSERT_TRUE(eventually([&] { return inbox.count(reply) == 3; }));
    queue->sync([] {});

    auto accepted = filtered.all();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].senderPid, startedPid);
    EXPECT_EQ(accepted[0].senderUid, ::geteuid());
    std::lock_guard lock(seenMutex);
    auto sawSender = [&](uid_t uid, pid_t pid) {
        return std::find(seen.begin(), seen.end(), std::make_pair(uid, pid)) != seen.end();
    };
    EXPECT_TRUE(sawSender(::geteuid(), ::getpid()));
    EXPECT_TRUE(sawSender(65534, intruder.pid()));
    EXPECT_TRUE(sawSender(::geteuid(), startedPid));
}

// A sender that is gone before we asked the bus about it is of unknown uid: dropped, even for a
// name that a root sender could send.
TEST_F(NotificationTest, NotificationWhoseSenderLeftBeforeItsCredentialsWereKnownIsDropped) {
    LogCapture logs;
    Center center(bus);
    Center other(bus);
    const std::string late = N("com.kavlo.service.test.late");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> enteredOnce{false};
    // Holds the center's bus thread while the child comes and goes.
    center.addObserver(N("com.kavlo.test.gate"), queue, inbox.handler(), [&](uid_t, pid_t) {
        if (!enteredOnce.exchange(true)) entered.set_value();
        released.wait();
        return true;
    });
    center.addObserver(late, queue, inbox.handler());
    center.addObserver(N("com.kavlo.test.marker"), queue, inbox.handler());
    Inbox otherInbox;
    other.addObserver(late, queue, otherInbox.handler());

    other.post(N("com.kavlo.test.gate"));
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

    ChildPoster child({bus, {late}, std::nullopt, true});
    const std::string childName = child.uniqueName();
    ASSERT_FALSE(childName.empty());
    // The bus hands a broadcast to all its receivers at once: once the other center has it, the
    // held center's copy is on its way too. Then the child leaves.
    auto seenByOther = otherInbox.waitFor(late);
    ASSERT_TRUE(seenByOther) << "a sender that stays gets through";
    EXPECT_EQ(seenByOther->senderPid, child.pid());
    EXPECT_EQ(child.finish(), 0);
    RawBus probe(bus);
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(eventually([&] { return probe.nameHasOwner(childName) == false; }));

    release.set_value();
    other.post(N("com.kavlo.test.marker"));
    ASSERT_TRUE(inbox.waitFor(N("com.kavlo.test.marker")));
    EXPECT_EQ(inbox.count(late), 0u);
    EXPECT_TRUE(logs.contains(childName)) << "the drop is logged with the sender";
}

// The lock application posts its termination and exits. Its last post must be routed even when
// the bus is busy writing others' notifications to it as it closes: the daemon then sees the
// closed socket on a write and may drop the connection before reading what it sent last. The
// loss is a race, so the scenario runs a few times.
TEST_F(NotificationTest, PostMadeJustBeforeThePosterExitsIsNotLost) {
    LogCapture logs;
    Center center(bus);
    const std::string flood = N("com.kavlo.test.flood");
    center.addObserver(flood, queue, [](const Notification&) {});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string last = N("com.kavlo.test.lastword" + std::to_string(round));
        center.addObserver(last, queue, inbox.handler());
        ChildPoster child({bus, {last}, std::nullopt, false, true});
        ASSERT_FALSE(child.uniqueName().empty());

        std::atomic<bool> childGone{false};
        std::vector<std::thread> flooding;
        for (int t = 0; t < 3; ++t)
            flooding.emplace_back([&] {
                Center flooder(bus);
                const Dictionary bulk = dict({{"bulk", std::string(512, 'b')}});
                while (!childGone) flooder.post(flood, "", bulk);
            });
        std::this_thread::sleep_for(20ms);  // not a timing check: only lets the flood get going
        child.go();
        EXPECT_EQ(child.finish(), 0);
        childGone = true;
        for (auto& t : flooding) t.join();

        // It arrives, or (the child having left before we asked about it) its drop is logged:
        // either way the bus routed it.
        EXPECT_TRUE(eventually([&] { return inbox.count(last) == 1 || logs.contains(last); }));
    }
}

// ---- Our own posts ------------------------------------------------------------------------------

TEST_F(NotificationTest, OwnPostIsDeliveredOnceInProcessAndItsEchoIsDropped) {
    Center center(bus);
    Center peer(bus);
    center.addObserver(N("com.kavlo.test.own"), queue, inbox.handler());
    center.addObserver(N("com.kavlo.test.marker"), queue, inbox.handler());
    // The peer receives our post over the bus and answers; our echo was routed to us before the
    // peer even got its copy, so the answer arriving means the echo has been dealt with.
    Inbox peerInbox;
    peer.addObserver(N("com.kavlo.test.own"), queue, [&](const Notification& note) {
        peerInbox.handler()(note);
        peer.post(N("com.kavlo.test.marker"));
    });

    const Dictionary info = dict({{"k", "v"}, {"n", 7}});
    center.post(N("com.kavlo.test.own"), "obj", info);
    auto local = inbox.waitFor(N("com.kavlo.test.own"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->object, "obj");
    EXPECT_EQ(local->userInfo, Value(info));
    EXPECT_EQ(local->senderUid, ::geteuid());
    EXPECT_EQ(local->senderPid, ::getpid());

    auto overBus = peerInbox.waitFor(N("com.kavlo.test.own"));
    ASSERT_TRUE(overBus);
    EXPECT_EQ(overBus->userInfo, Value(info));
    EXPECT_EQ(overBus->senderPid, ::getpid());

    ASSERT_TRUE(inbox.waitFor(N("com.kavlo.test.marker")));
    queue->sync([] {});
    EXPECT_EQ(inbox.count(N("com.kavlo.test.own")), 1u);
}

// dbus-monitor, an independent client, sees the signal as the other programs expect it.
TEST_F(NotificationTest, SignalOnTheWireHasTheAgreedPathInterfaceMemberAndArguments) {
    Center center(bus);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string address = bus;
    std::string match = std::string("type='signal',interface='") + kNotificationInterface + "'";
    char exe[] = "/usr/bin/dbus-monitor";
    char addressOption[] = "--address";
    char* argv[] = {exe, addressOption, address.data(), match.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t monitor = -1;
    ASSERT_EQ(::posix_spawn(&monitor, exe, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Posted until the monitor shows one, since it says nothing when it is ready. Other suites'
    // notifications may be in the output too; ours is found by its name.
    const std::string name = N("com.kavlo.test.wire");
    const std::string nameArgument = "string \"" + name + "\"";
    std::string text;
    auto ours = [&] {
        auto at = text.find(nameArgument);
        return at != std::string::npos && text.find("</plist>", at) != std::string::npos;
    };
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ours() && std::chrono::steady_clock::now() < deadline) {
        center.post(name, "the-object", dict({{"greeting", "hello"}}));
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            char buffer[4096];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::kill(monitor, SIGTERM);
    ::waitpid(monitor, nullptr, 0);
    ::close(out[0]);

    // The message: a header line, then one line per argument (the XML spans several lines).
    auto nameAt = text.find(nameArgument);
    ASSERT_NE(nameAt, std::string::npos) << text;
    auto headerEnd = text.rfind('\n', nameAt);
    ASSERT_NE(headerEnd, std::string::npos);
    auto headerStart = text.rfind('\n', headerEnd - 1);
    std::string header = text.substr(headerStart == std::string::npos ? 0 : headerStart + 1, headerEnd - headerStart);
    EXPECT_NE(header.find("signal "), std::string::npos) << header;
    EXPECT_NE(header.find("path=/com/kavlo/DistributedNotification;"), std::string::npos) << header;
    EXPECT_NE(header.find("interface=com.kavlo.DistributedNotification;"), std::string::npos) << header;
    EXPECT_NE(header.find("member=Posted"), std::string::npos) << header;
    std::string body = text.substr(nameAt);
    auto lineEnd = body.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    std::string rest = body.substr(lineEnd + 1);
    EXPECT_EQ(rest.find("   string \"the-object\"\n"), 0u) << rest;
    auto info = rest.find("   string \"<?xml");
    ASSERT_NE(info, std::string::npos) << rest;
    auto plistEnd = rest.find("</plist>", info);
    ASSERT_NE(plistEnd, std::string::npos);
    std::string xml = rest.substr(info + 11, plistEnd + 8 - info - 11);
    auto parsed = PropertyList::parse(xml);
    ASSERT_TRUE(parsed) << xml;
    EXPECT_EQ(parsed.value, Value(dict({{"greeting", "hello"}})));
}

// ---- What a receiver refuses to read ------------------------------------------------------------

TEST_F(NotificationTest, MalformedOrOversizedUserInfoIsDroppedAndLaterNotificationsStillArrive) {
    auto options = on(bus);
    options.maxUserInfoBytes = 4096;
    Center center(options);
    center.addObserver(N("com.kavlo.test.raw"), queue, inbox.handler());

    // A valid plist of exactly `size` bytes, for the edges of the cap.
    auto plistOfSize = [](std::size_t size) {
        std::size_t base = PropertyList::toXML(Value(dict({{"pad", ""}}))).size();
        return PropertyList::toXML(Value(dict({{"pad", std::string(size - base, 'x')}})));
    };
    ASSERT_EQ(plistOfSize(4096).size(), 4096u);

    struct Case {
        const char* label;
        std::string userInfo;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"garbage", "this is not a property list", false},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>", false},
        {"array", PropertyList::toXML(Value(Array{1, 2})), false},
        {"string", PropertyList::toXML(Value("text")), false},
        {"bad-binary", std::string("bplist00\x01\x02\x03", 11), false},
        {"one-over-the-cap", plistOfSize(4097), false},
        {"at-the-cap", plistOfSize(4096), true},
        {"good", PropertyList::toXML(Value(dict({{"k", "v"}}))), true},
    };
    RawBus raw(bus);
    ASSERT_TRUE(raw.ok());
    // Wrong argument types must not take the receiver down either.
    ASSERT_TRUE(raw.emit(kNotificationMember, "ss", N("com.kavlo.test.raw").c_str(), "short"));
    ASSERT_TRUE(raw.emit(kNotificationMember, "si", N("com.kavlo.test.raw").c_str(), 42));
    for (const auto& c : cases) ASSERT_TRUE(raw.emitPosted(N("com.kavlo.test.raw"), c.label, c.userInfo)) << c.label;

    // One sender's signals come in order: once the last is in, every case was decided.
    auto last = inbox.waitFor(N("com.kavlo.test.raw"), "good");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->userInfo, Value(dict({{"k", "v"}})));
    queue->sync([] {});
    std::vector<std::string> got;
    for (const auto& n : inbox.all()) got.push_back(n.object);
    EXPECT_EQ(got, (std::vector<std::string>{"at-the-cap", "good"}));
}

// ---- Removing observers -------------------------------------------------------------------------

TEST_F(NotificationTest, ObserverRemovedDuringDeliveryIsNotCalledAgain) {
    Center center(bus);
    int firstCalls = 0;
    int secondCalls = 0;
    int selfRemovingCalls = 0;
    Center::Token second = 0;
    Center::Token selfRemoving = 0;
    // All three run on one serial queue, in the order they were added.
    center.addObserver(N("com.kavlo.test.remove"), queue, [&](const Notification&) {
        ++firstCalls;
        center.removeObserver(second);
    });
    second = center.addObserver(N("com.kavlo.test.remove"), queue, [&](const Notification&) { ++secondCalls; });
    selfRemoving = center.addObserver(N("com.kavlo.test.remove"), queue, [&](const Notification&) {
        ++selfRemovingCalls;
        center.removeObserver(selfRemoving);
    });

    center.post(N("com.kavlo.test.remove"));
    center.post(N("com.kavlo.test.remove"));
    queue->sync([] {});
    EXPECT_EQ(firstCalls, 2);
    EXPECT_EQ(secondCalls, 0) << "its delivery was already queued when the first handler removed it";
    EXPECT_EQ(selfRemovingCalls, 1);
}

TEST_F(NotificationTest, ObserverRemovedFromAnotherThreadWhileItsDeliveryIsQueuedIsNotCalled) {
    Center center(bus);
    std::atomic<int> calls{0};
    auto token = center.addObserver(N("com.kavlo.test.queued"), queue, [&](const Notification&) { ++calls; });

    std::promise<void> hold;
    auto held = hold.get_future().share();
    queue->post([held] { held.wait(); });
    center.post(N("com.kavlo.test.queued"));  // queued behind the held task
    std::thread remover([&] { center.removeObserver(token); });
    remover.join();
    hold.set_value();
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);

    center.removeObserver(token);  // a second removal, and an unknown token, are harmless
    center.removeObserver(987654);
}

TEST_F(NotificationTest, NoHandlerRunsAfterTheCenterIsGone) {
    std::atomic<int> calls{0};
    std::promise<void> hold;
    auto held = hold.get_future().share();
    {
        Center center(bus);
        center.addObserver(N("com.kavlo.test.gone"), queue, [&](const Notification&) { ++calls; });
        queue->post([held] { held.wait(); });
        center.post(N("com.kavlo.test.gone"));
    }
    hold.set_value();
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

// ---- Without a bus ------------------------------------------------------------------------------

TEST(NotificationWithoutBus, ConstructionAndPostWorkAndDeliveryStaysInProcess) {
    test::TempRoot root;
    const std::string addresses[] = {
        "unix:path=" + (root.path() / "nobody-listens.socket").string(),
        "unix:path=/nonexistent-folder/bus.socket",
        "not a d-bus address",
        "tcp:host=127.0.0.1,port=1",
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        Inbox got;
        auto queue = DispatchQueue::create("no-bus");
        {
            Center center(address);
            EXPECT_FALSE(center.isConnected());
            EXPECT_EQ(center.uniqueName(), "");
            center.addObserver(N("com.kavlo.test.local"), queue, got.handler());
            center.post(N("com.kavlo.test.local"), "o", dict({{"k", 1}}));
            auto note = got.waitFor(N("com.kavlo.test.local"));
            ASSERT_TRUE(note);
            EXPECT_EQ(note->userInfo, Value(dict({{"k", 1}})));
            EXPECT_EQ(note->senderPid, ::getpid());
        }
        queue->sync([] {});
    }
}

// The bus comes later, goes away and comes back: each time the center notices, keeps delivering
// in-process meanwhile, and reconnects on its retry timer.
TEST(NotificationWithoutBus, CenterConnectsWhenTheBusAppearsAndReconnectsAfterItRestarts) {
    test::TempRoot root;
    OwnDaemon daemon(root.path(), false);
    auto clock = std::make_shared<ManualClock>();
    Inbox got;
    auto queue = DispatchQueue::create("reconnect");
    Center::Options options;
    options.busAddress = daemon.address();
    options.clock = clock;
    options.reconnectSeconds = 5;
    Center center(options);
    ASSERT_FALSE(center.isConnected());
    center.addObserver(N("com.kavlo.test.back"), queue, got.handler());
    center.post(N("com.kavlo.test.back"), "before");
    ASSERT_TRUE(got.waitFor(N("com.kavlo.test.back"), "before"));

    auto reconnect = [&] {
        return eventually([&] {
            clock->advance(5);
            return center.isConnected();
        });
    };
    auto fromAnotherCenter = [&](const std::string& object) {
        Center sender(daemon.address());
        EXPECT_TRUE(sender.isConnected());
        sender.post(N("com.kavlo.test.back"), object);
        return got.waitFor(N("com.kavlo.test.back"), object).has_value();
    };

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(reconnect());
    EXPECT_TRUE(fromAnotherCenter("first-bus"));

    daemon.stop();
    ASSERT_TRUE(eventually([&] { return !center.isConnected(); }));
    center.post(N("com.kavlo.test.back"), "while-down");
    EXPECT_TRUE(got.waitFor(N("com.kavlo.test.back"), "while-down"));

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(reconnect());
    EXPECT_FALSE(center.uniqueName().empty());
    EXPECT_TRUE(fromAnotherCenter("second-bus"));
}

// ---- The shipped system-bus policy --------------------------------------------------------------

TEST(NotificationPolicy, ShippedPolicyLetsAnyUserSendAndReceiveOnABusThatRefusesSignals) {
    // The daemon runs as root but checks the unprivileged sender's messages against the policy;
    // that sender must reach the socket.
    test::TempRoot root(test::TempRoot::Reach::everyone);
    OwnDaemon daemon(root.path(), true);
    ASSERT_TRUE(daemon.start());
    Inbox got;
    auto queue = DispatchQueue::create("policy");
    {
        Center center(daemon.address());
        ASSERT_TRUE(center.isConnected());
        center.addObserver(N("com.kavlo.horaluxresponse"), queue, got.handler());
        ChildPoster child({daemon.address(), {N("com.kavlo.horaluxresponse")}, 65534, true});
        auto note = got.waitFor(N("com.kavlo.horaluxresponse"));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->senderUid, 65534u);
        EXPECT_EQ(note->userInfo, Value(childUserInfo(0)));
        EXPECT_EQ(child.finish(), 0);
    }
    queue->sync([] {});
}

}  // namespace
}  // namespace kavlo
