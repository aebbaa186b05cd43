// Horalux under a private X display with two screens and a bus of the test's own, the test
// posting as the service: one lock window per screen covering it, the keyboard and the pointer
// held, the service's requests and their bad forms, closing refused, SIGTERM's termination notice,
// and a picture of each kind, of the dashboard-only window and of the pop-ups under
// screenshots/Horalux/.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "apps/common/tests/support/AppDriver.h"
#include "apps/lock/core/LockMessages.h"
#include "apps/lock/tests/support/X11Checks.h"
#include "client/tests/UITestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/value/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/OwnBus.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using kavlo::lock::kResponseNotification;
using kavlo::lock::kTerminationNotification;
using kavlo::lock::lockToken;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConstant = "K9lockCST";
constexpr const char* kUser = "anna";

fs::path shots() { return kavlo::test::screenshotFolder("Horalux"); }

// Xvfb with two X screens of different sizes by default; Qt gives each its own QScreen.
class TwoScreenDisplay {
public:
    bool start(const std::vector<std::string>& screens = {"1024x640x24", "800x600x24"}) {
        if (test::findProgram("Xvfb").empty()) {
            error_ = "Xvfb is not installed (scripts/deps installs xvfb)";
            return false;
        }
        std::vector<std::string> argv{"Xvfb", "-displayfd", "1"};
        for (std::size_t i = 0; i < screens.size(); ++i) {
            argv.insert(argv.end(), {"-screen", std::to_string(i), screens[i]});
        }
        argv.insert(argv.end(), {"-nolisten", "tcp", "-noreset"});
        if (!child_.start(argv)) {
            error_ = child_.error();
            return false;
        }
        if (!child_.waitForOutput("\n", std::chrono::seconds(30))) {
            error_ = "Xvfb did not start";
            return false;
        }
        const std::string out = child_.outputSoFar();
        display_ = ":" + out.substr(0, out.find('\n'));
        return true;
    }
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    test::ChildProcess child_;
    std::string display_;
    std::string error_;
};

// What the test hears on the bus: every notification of the lock's names.
class Heard {
public:
    explicit Heard(const std::string& bus) {
        DistributedNotificationCenter::Options options;
        options.busAddress = bus;
        options.reconnectSeconds = 0;
        center_ = std::make_shared<DistributedNotificationCenter>(options);
        for (const char* name :
             {lock::kResponseNotification, lock::kTerminationNotification, lock::kDashboardClosedNotification})
            tokens_.push_back(center_->addObserver(name, queue_, [this](const Notification& note) {
                std::lock_guard<std::mutex> lock(mutex_);
                notes_.push_back(note);
            }));
    }
    ~Heard() {
        for (auto t : tokens_) center_->removeObserver(t);
        queue_->sync([] {});
    }
    std::vector<Notification> named(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Notification> out;
        for (const auto& n : notes_)
            if (n.name == name) out.push_back(n);
        return out;
    }
    void post(const Dictionary& info) { center_->post(lock::kRequestNotification, {}, info); }

private:
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("lockTestBus");
    std::shared_ptr<DistributedNotificationCenter> center_;
    std::vector<DistributedNotificationCenter::Token> tokens_;
    std::mutex mutex_;
    std::vector<Notification> notes_;
};

class LockScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start(screens())) KAVLO_SKIP_MISSING() << display_.error();
        if (bus_.address().empty()) KAVLO_SKIP_MISSING() << "needs dbus-daemon for a private bus";
    }
    virtual std::vector<std::string> screens() const { return {"1024x640x24", "800x600x24"}; }
    void TearDown() override {
        hook_.close();
        if (lock_ && lock_->running()) {
            lock_->sendSignal(SIGKILL);
            lock_->wait(std::chrono::seconds(20));
        }
    }

    // Starts the lock as the service does: the options in argv, the hand-over on standard input.
    void startLock(std::vector<std::string> arguments, std::map<std::string, std::string> extra = {}) {
        socket_ = (root_.path() / "hook.sock").string();
        test::ChildOptions options;
        options.env = {{"DISPLAY", display_.display()},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"KAVLO_APP_TEST_SOCKET", socket_},
                       {"XDG_RUNTIME_DIR", root_.path().string()},
                       {"KAVLO_DBUS_ADDRESS", bus_.address()},
                       {"KAVLO_ROOT", root_.path().string()},
                       // Not the machine's settings file.
                       {"KAVLO_APPS_ENV", (root_.path() / "no-apps.env").string()},
                       // The web engine's own code (Chromium's allocator) trips the size check of delete,
                       // and Qt's libraries keep buffers (libdbus) or unload plugins at exit that leave
                       // unsymbolizable leaks: none of it is the lock's. Undefined behaviour still aborts it.
                       {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:new_delete_type_mismatch=0"}};
        for (auto& [k, v] : extra) options.env[k] = v;
        options.input = PropertyList::toXML(Value(dict({{lock::kHandOverTokenConstant, kConstant},
                                                        {lock::kHandOverUIHashPlaceholder, "HASH123456"},
                                                        {lock::kHandOverServiceUID, std::int64_t{::geteuid()}}})));
        std::vector<std::string> argv{(kavlo::test::binaryDir() / "apps/lock/Horalux").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        lock_ = std::make_unique<test::ChildProcess>();
        ASSERT_TRUE(lock_->start(argv, options)) << lock_->error();
        ASSERT_TRUE(test::eventually([&] { return connectHook(); }, std::chrono::seconds(60))) << lock_->outputSoFar();
        ASSERT_TRUE(test::eventually([&] { return command("screen") == "ViewController"; })) << lock_->outputSoFar();
    }

    bool connectHook() {
        if (!lock_->running()) return true;
        return hook_.connect(socket_);
    }
    std::string command(const std::string& line) { return hook_.command(line); }
    // What the dashboard's view shows ("page"): its address, title and text.
    QJsonObject page() { return QJsonDocument::fromJson(QByteArray::fromStdString(command("page"))).object(); }
    QJsonObject widget(const std::string& name) {
        const auto tree = QJsonDocument::fromJson(QByteArray::fromStdString(command("tree"))).object();
        for (const auto& v : tree[QStringLiteral("widgets")].toArray()) {
            QJsonObject o = v.toObject();
            if (o[QStringLiteral("name")].toString().toStdString() == name) return o;
        }
        return {};
    }
    bool visible(const std::string& name) { return widget(name)[QStringLiteral("visible")].toBool(); }
    std::string text(const std::string& name) { return widget(name)[QStringLiteral("text")].toString().toStdString(); }
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + ".png");
        fs::remove(file);
        EXPECT_EQ(command("shot " + file.string()), "ok") << name;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
    }
    // The lock's windows on each X screen, as another client sees them.
    std::vector<lock::test::TopLevel> lockWindowsOn(int screen) {
        lock::test::X11Client x(display_.display() + "." + std::to_string(screen));
        std::vector<lock::test::TopLevel> out;
        for (const auto& t : x.viewableTopLevels())
            if (t.wmClass.find("Horalux") != std::string::npos) out.push_back(t);
        return out;
    }

    static Dictionary update(const std::string& command, const std::string& user, Value end, const std::string& token) {
        return dict({{"command", command}, {"username", user}, {"newduration", std::move(end)}, {"token", token}});
    }

    TwoScreenDisplay display_;
    test::OwnBus bus_;
    test::TempRoot root_;
    std::unique_ptr<test::ChildProcess> lock_;
    std::string socket_;
    apps::qttest::HookConnection hook_;
};

}  // namespace

TEST_F(LockScreensTest, EveryScreenIsCoveredAndTheKeyboardAndPointerAreHeld) {
    startLock({"-u", kUser, "-i", "1000", "-d", "420", "-k", "nighttime"});
    const std::vector<lock::test::Rect> screens = {{0, 0, 1024, 640}, {0, 0, 800, 600}};
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(test::eventually([&] {
            auto windows = lockWindowsOn(s);
            return windows.size() == 1 && windows[0].geometry == screens[s];
        }));
        // Outside the window manager's reach.
        EXPECT_TRUE(lockWindowsOn(s)[0].overrideRedirect);
        lock::test::X11Client other(display_.display() + "." + std::to_string(s));
        ASSERT_TRUE(other.connected());
        EXPECT_FALSE(other.canGrabKeyboard());
        EXPECT_FALSE(other.canGrabPointer());
    }
    EXPECT_EQ(text("primaryTextLabel"), "Get Some Sleep, Good Night!");
    EXPECT_EQ(text("secondaryTextLabel"), "This block ends at 7:00 am");
    EXPECT_EQ(text("switchUserButton"), "Log out");

    // The window manager's close request changes nothing.
    lock::test::X11Client x(display_.display() + ".0");
    x.askToClose(lockWindowsOn(0)[0].id);
    x.askToClose(lockWindowsOn(1)[0].id);
    EXPECT_EQ(command("screen"), "ViewController");  // a round trip through its event loop
    EXPECT_TRUE(lock_->running());
    EXPECT_EQ(lockWindowsOn(0).size(), 1u);
    EXPECT_EQ(lockWindowsOn(1).size(), 1u);
    lock::test::X11Client after(display_.display() + ".0");
    EXPECT_FALSE(after.canGrabKeyboard());
}

// One X screen whose monitors (RandR 1.5, as a second display plugged in or taken away) change
// while the lock is shown: every monitor there is gets one window covering it, and the lock keeps
// the keyboard and its controls when the monitor that held them goes.
class LockMonitorsTest : public LockScreensTest {
protected:
    std::vector<std::string> screens() const override { return {"1800x700x24"}; }
    void SetUp() override {
        LockScreensTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (test::findProgram("xrandr").empty()) KAVLO_SKIP_MISSING() << "needs xrandr (x11-xserver-utils)";
    }
    void xrandr(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"xrandr", "-d", display_.display()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = test::ChildProcess::run(argv);
        ASSERT_TRUE(result.succeeded()) << result.describe();
    }
    // The geometries of the lock's windows, in a stable order.
    std::vector<lock::test::Rect> covered() {
        std::vector<lock::test::Rect> out;
        for (const auto& w : lockWindowsOn(0)) out.push_back(w.geometry);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
        });
        return out;
    }
    bool coversExactly(std::vector<lock::test::Rect> expected) {
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
        });
        return test::eventually([&] { return covered() == expected; });
    }
    static std::string describe(const std::vector<lock::test::Rect>& rects) {
        std::string out;
        for (const auto& r : rects)
            out += std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
                   std::to_string(r.y) + " ";
        return out;
    }
};

TEST_F(LockMonitorsTest, MonitorsThatComeAndGoWhileLockedAreEachCovered) {
    // The X server's own monitor of the whole screen stays throughout.
    const lock::test::Rect whole{0, 0, 1800, 700}, left{0, 0, 1024, 640}, right{1024, 0, 776, 700},
        third{1100, 100, 700, 500};
    xrandr({"--setmonitor", "left", "1024/270x640/170+0+0", "none"});
    xrandr({"--setmonitor", "right", "776/200x700/185+1024+0", "none"});
    startLock({"-u", kUser, "-i", "1000", "-d", "420", "-k", "nighttime"});
    ASSERT_TRUE(coversExactly({whole, left, right})) << describe(covered());

    xrandr({"--delmonitor", "right"});
    ASSERT_TRUE(coversExactly({whole, left})) << describe(covered());
    xrandr({"--setmonitor", "third", "700/200x500/140+1100+100", "none"});
    ASSERT_TRUE(coversExactly({whole, left, third})) << describe(covered());

    // The first monitor held the controls: they move to one that stays (its test hook with them).
    xrandr({"--delmonitor", "left"});
    ASSERT_TRUE(coversExactly({whole, third})) << describe(covered());
    ASSERT_TRUE(test::eventually([&] {
        if (command("screen") == "ViewController") return true;
        hook_.close();
        return connectHook() && command("screen") == "ViewController";
    })) << lock_->outputSoFar();
    EXPECT_EQ(text("primaryTextLabel"), "Get Some Sleep, Good Night!");
    EXPECT_TRUE(visible("graceTimeButton"));
    lock::test::X11Client other(display_.display());
    ASSERT_TRUE(other.connected());
    EXPECT_TRUE(test::eventually([&] { return !other.canGrabKeyboard(); }));
    EXPECT_TRUE(lock_->running());
}

// Keys and clicks as the child makes them (XTest, through the X server) reach the lock's own
// controls while it holds the keyboard and the pointer: the grace-time pop-up opens from the
// keyboard, takes typing, and its Cancel takes a click.
TEST_F(LockScreensTest, TheChildsOwnKeysAndClicksReachTheLocksControls) {
    if (test::findProgram("xdotool").empty()) KAVLO_SKIP_MISSING() << "needs xdotool (scripts/deps installs it)";
    startLock({"-u", kUser, "-i", "1000", "-d", "1290", "-k", "daytime"});
    ASSERT_TRUE(test::eventually([&] { return lockWindowsOn(0).size() == 1; }));
    const auto xdotool = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv{"env", "DISPLAY=" + display_.display() + ".0", "xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::ChildProcess::run(argv).succeeded();
    };
    ASSERT_TRUE(xdotool({"key", "Tab", "space"}));
    ASSERT_TRUE(test::eventually([&] { return visible("requestGraceTimePopUpView"); })) << lock_->outputSoFar();
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "homework"}));
    // The pop-up's Cancel, at the centre of a 1024x640 screen's pop-up.
    ASSERT_TRUE(xdotool({"mousemove", "418", "440", "click", "1"}));
    ASSERT_TRUE(test::eventually([&] { return !visible("requestGraceTimePopUpView"); }));
    lock::test::X11Client other(display_.display() + ".0");
    EXPECT_FALSE(other.canGrabKeyboard());
    EXPECT_FALSE(other.canGrabPointer());
}

TEST_F(LockScreensTest, OnlyTheServicesSignedRequestsForThisUserChangeTheScreen) {
    Heard heard(bus_.address());
    startLock({"-u", kUser, "-i", "1000", "-d", "420", "-k", "nighttime"});

    // "refresh": the own pid, the user name and their token.
    heard.post(dict({{"command", "refresh"}}));
    ASSERT_TRUE(test::eventually([&] { return !heard.named(kResponseNotification).empty(); })) << lock_->outputSoFar();
    const Notification answer = heard.named(kResponseNotification).front();
    EXPECT_EQ(answer.senderPid, lock_->pid());
    const Dictionary& info = *answer.userInfo.asDictionary();
    EXPECT_EQ(info.at("PID").asInteger(), std::optional<std::int64_t>(lock_->pid()));
    EXPECT_EQ(*info.at("UserName").asString(), kUser);
    EXPECT_EQ(*info.at("Token").asString(), lockToken(std::to_string(lock_->pid()), kConstant, kUser));

    // Bad forms change nothing: another user, a token of another user or end, an end out of range.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    heard.post(update("updateblocker", "bert", std::int64_t{600}, lockToken("bert", kConstant, "600")));
    heard.post(update("updateduration", kUser, std::int64_t{600}, lockToken("bert", kConstant, "600")));
    heard.post(update("updateduration", kUser, std::int64_t{601}, lockToken(kUser, kConstant, "600")));
    heard.post(update("updateduration", kUser, std::int64_t{5000}, lockToken(kUser, kConstant, "5000")));
    heard.post(update("updateduration", kUser, nan, lockToken(kUser, kConstant, "nan")));
    // A second refresh, read after all of the above: they have been handled by then.
    heard.post(dict({{"command", "refresh"}}));
    ASSERT_TRUE(test::eventually([&] { return heard.named(kResponseNotification).size() >= 2; }));
    EXPECT_EQ(text("primaryTextLabel"), "Get Some Sleep, Good Night!");
    EXPECT_EQ(text("secondaryTextLabel"), "This block ends at 7:00 am");

    // A new end changes the end line only.
    heard.post(update("updateduration", kUser, std::int64_t{1290}, lockToken(kUser, kConstant, "1290")));
    ASSERT_TRUE(test::eventually([&] { return text("secondaryTextLabel") == "This block ends at 9:30 pm"; }));
    EXPECT_EQ(text("primaryTextLabel"), "Get Some Sleep, Good Night!");

    // A new kind changes look and text together.
    Dictionary blocker = update("updateblocker", kUser, std::int64_t{1080}, lockToken(kUser, kConstant, "1080"));
    blocker["type"] = "familytime";
    heard.post(blocker);
    ASSERT_TRUE(test::eventually([&] { return text("primaryTextLabel") == "It\u2019s Familytime. Enjoy yourself!"; }));
    EXPECT_EQ(text("secondaryTextLabel"), "This block ends at 6:00 pm");
    EXPECT_EQ(widget("switchUserImageView")[QStringLiteral("description")].toString().toStdString(),
              "familytimeSwitch");
    shot("lock-familytime-after-updateblocker");
}

TEST_F(LockScreensTest, SIGTERMQuitsWithTheTerminationNotice) {
    Heard heard(bus_.address());
    startLock({"-u", kUser, "-i", "1000", "-d", "600"});
    const pid_t pid = lock_->pid();
    ASSERT_TRUE(lock_->sendSignal(SIGTERM));
    ASSERT_TRUE(test::eventually([&] { return !heard.named(kTerminationNotification).empty(); }))
        << lock_->outputSoFar();
    auto result = lock_->wait(std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 0) << result.describe() << lock_->outputSoFar();
    const Notification notice = heard.named(kTerminationNotification).front();
    const Dictionary& info = *notice.userInfo.asDictionary();
    EXPECT_EQ(info.at("PID").asInteger(), std::optional<std::int64_t>(0));
    EXPECT_EQ(info.at("OrigPID").asInteger(), std::optional<std::int64_t>(pid));
    EXPECT_EQ(*info.at("UserName").asString(), kUser);
    EXPECT_EQ(*info.at("Token").asString(), lockToken("0", kConstant, kUser));
}

TEST_F(LockScreensTest, PicturesOfEachKind) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* headline;
        const char* endLine;
    };
    const std::vector<Case> cases = {
        {"lock-nighttime",
         {"-u", kUser, "-d", "420", "-k", "nighttime"},
         "Get Some Sleep, Good Night!",
         "This block ends at 7:00 am"},
        {"lock-daytime", {"-u", kUser, "-d", "1290", "-k", "daytime"}, "Blocked", "This block ends at 9:30 pm"},
        {"lock-familytime",
         {"-u", kUser, "-d", "1080", "-k", "familytime"},
         "It\u2019s Familytime. Enjoy yourself!",
         "This block ends at 6:00 pm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startLock(c.arguments);
        EXPECT_EQ(text("primaryTextLabel"), c.headline);
        EXPECT_EQ(text("secondaryTextLabel"), c.endLine);
        shot(c.name);
        hook_.close();
        lock_->sendSignal(SIGTERM);
        lock_->wait(std::chrono::seconds(30));
    }
}

// The service's control port, scripted: grace time granted or refused, the dashboard's token.
class LockPanelsTest : public LockScreensTest {
protected:
    void startWithService(std::vector<std::string> arguments, std::map<std::string, std::string> extra = {}) {
        server_ = std::make_unique<ui::test::ScriptedControlServer>([this](const ui::test::ScriptedRequest& r) {
            using namespace ui::test;
            if (r.command == "initialize") return ScriptedControlServer::Answer{initializeReply()};
            if (r.command == "requestgracetime" && refuseGraceTime_)
                return ScriptedControlServer::Answer{errorReply(Dictionary{
                    {"code", Value("3")}, {"message", Value("no profile")}, {"domain", Value("KavloError")}})};
            if (r.command == "getdashboardurl" && refuseDashboard_)
                return ScriptedControlServer::Answer{errorReply(Dictionary{
                    {"code", Value("3")}, {"message", Value("no profile")}, {"domain", Value("KavloError")}})};
            if (r.command == "getdashboardurl")
                return ScriptedControlServer::Answer{okReply(Dictionary{{"url", Value(dashboardToken_)}})};
            return ScriptedControlServer::Answer{okReply({})};
        });
        extra["KAVLO_CONTROL_HOST"] = "127.0.0.1";
        extra["KAVLO_CONTROL_PORT"] = std::to_string(server_->port());
        startLock(std::move(arguments), std::move(extra));
    }
    std::vector<std::string> bodiesOf(const std::string& command) const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests())
            if (r.command == command) out.push_back(r.body);
        return out;
    }

    std::atomic<bool> refuseGraceTime_{false};
    std::atomic<bool> refuseDashboard_{false};
    std::string dashboardToken_;
    std::unique_ptr<ui::test::ScriptedControlServer> server_;
};

TEST_F(LockPanelsTest, AFailedGraceTimeRequestSaysSoAndKeepsThePopUp) {
    refuseGraceTime_ = true;
    startWithService({"-u", kUser, "-d", "1290", "-k", "daytime"});
    ASSERT_EQ(command("click graceTimeButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return visible("requestGraceTimePopUpView"); }));
    shot("grace-time-request");
    ASSERT_EQ(command("type textView may I finish my homework?"), "ok");
    ASSERT_EQ(command("click sendButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return visible("graceTimeErrorLabel"); })) << lock_->outputSoFar();
    EXPECT_TRUE(visible("requestGraceTimePopUpView"));
    EXPECT_FALSE(visible("requestSentPopUpView"));
    shot("grace-time-failed");
    ASSERT_EQ(bodiesOf("requestgracetime").size(), 1u);
    EXPECT_NE(bodiesOf("requestgracetime")[0].find("<string>15</string>"), std::string::npos)
        << bodiesOf("requestgracetime")[0];
    EXPECT_NE(bodiesOf("requestgracetime")[0].find("may I finish my homework?"), std::string::npos);

    // Granted the second time: the sent pop-up replaces it.
    refuseGraceTime_ = false;
    ASSERT_EQ(command("click sendButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return visible("requestSentPopUpView"); }));
    EXPECT_FALSE(visible("requestGraceTimePopUpView"));
    EXPECT_EQ(text("requestSentPopUpViewTextLabel"), "Your grace time request has been sent");
    shot("grace-time-sent");
    ASSERT_EQ(command("click sentPopUpCloseButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return !visible("requestSentPopUpView"); }));
}

TEST_F(LockPanelsTest, LogOutAsksFirstAndThenRunsTheCommandForTheOwnUid) {
    const fs::path record = root_.path() / "logged-out";
    const fs::path script = root_.path() / "logout.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$@\" > " << record.string() << "\n";
    }
    fs::permissions(script, fs::perms(0755));
    startWithService({"-u", kUser, "-d", "420", "-k", "nighttime"},
                     {{"KAVLO_LOCK_LOGOUT_COMMAND", script.string() + " terminate-user"}});
    ASSERT_EQ(command("click switchUserButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return visible("logOutConfirmationView"); }));
    EXPECT_EQ(text("logOutMessageLabel"), "Are you sure you want to quit all applications and log out now?");
    shot("log-out-confirmation");
    ASSERT_EQ(command("click cancelLogOutButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return !visible("logOutConfirmationView"); }));
    EXPECT_FALSE(fs::exists(record));

    ASSERT_EQ(command("click switchUserButton"), "ok");
    ASSERT_EQ(command("click logOutButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    EXPECT_EQ(test::readFile(record), "terminate-user " + std::to_string(::getuid()) + "\n");
}

// A plain web server of the test's own (python3's), on a port it picks, logging what was asked.
class WebFolder {
public:
    explicit WebFolder(fs::path folder) : folder_(std::move(folder)) {}
    bool start() {
        // Its request log goes to standard error: joined to the output read here.
        if (!child_.start({"sh", "-c", "exec python3 -u -m http.server 0 --bind 127.0.0.1 --directory \"$0\" 2>&1",
                           folder_.string()}))
            return false;
        if (!child_.waitForOutput(") ...", std::chrono::seconds(30))) return false;
        const std::string out = child_.outputSoFar();
        const auto at = out.find(" port ");
        if (at == std::string::npos) return false;
        port_ = std::stoi(out.substr(at + 6));
        return true;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool asked(const std::string& path) { return child_.outputSoFar().find("\"GET " + path) != std::string::npos; }
    bool askedAnything() { return child_.outputSoFar().find("\"GET ") != std::string::npos; }

private:
    fs::path folder_;
    test::ChildProcess child_;
    int port_ = 0;
};

TEST_F(LockPanelsTest, TheDashboardOpensFromTheServicesTokenAndGoesNowhereElse) {
    if (test::findProgram("python3").empty()) KAVLO_SKIP_MISSING() << "needs python3 for a web server";
    const fs::path site = root_.path() / "site";
    const fs::path elsewhere = root_.path() / "elsewhere";
    fs::create_directories(site / "child-app/dashboard");
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "escaped.html") << "<h1>out of the lock</h1>";
    WebFolder other(elsewhere);
    ASSERT_TRUE(other.start());
    // The page tries to take the child out of the lock as soon as it has loaded.
    // The name ends in .html so that the plain server sends it as a page.
    std::ofstream(site / "child-app/dashboard/tok123.html")
        << "<html><head><title>Anna</title></head><body style='font-family:sans-serif'><h1>Anna's dashboard</h1>"
        << "<p>Screen time today: 2 h</p>"
        << "<script>setTimeout(function(){ location.href = '" << other.base() << "/escaped.html';"
        << " setTimeout(function(){ fetch('/still-here'); }, 1000); }, 200);</script></body></html>";
    WebFolder dashboard(site);
    ASSERT_TRUE(dashboard.start());

    dashboardToken_ = "tok123.html";
    std::map<std::string, std::string> env{{"KAVLO_DASHBOARD_URL", dashboard.base()}};
    // Chromium refuses its sandbox as root: off for this test only (the child's lock keeps it).
    if (::geteuid() == 0) {
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu --disable-dev-shm-usage";
    }
    startWithService({"-u", kUser, "-d", "1290", "-k", "daytime"}, env);
    ASSERT_EQ(command("click dashboardButton"), "ok");
    ASSERT_TRUE(
        test::eventually([&] { return dashboard.asked("/child-app/dashboard/tok123.html"); }, std::chrono::seconds(60)))
        << lock_->outputSoFar();
    ASSERT_EQ(bodiesOf("getdashboardurl").size(), 1u);
    EXPECT_TRUE(visible("navBarView"));
    EXPECT_TRUE(visible("webContainerView"));
    // Had the page left, it would not ask for this a second later.
    ASSERT_TRUE(test::eventually([&] { return dashboard.asked("/still-here"); }, std::chrono::seconds(60)));
    EXPECT_FALSE(other.askedAnything());
    // The view still shows the dashboard's page, not the one it was sent to.
    QJsonObject shown;
    ASSERT_TRUE(test::eventually([&] {
        shown = page();
        return !shown.value("text").toString().isEmpty();
    })) << command("page");
    EXPECT_EQ(shown.value("url").toString().toStdString(), dashboard.base() + "/child-app/dashboard/tok123.html");
    EXPECT_EQ(shown.value("title").toString().toStdString(), "Anna");
    EXPECT_TRUE(shown.value("text").toString().contains("Screen time today: 2 h")) << command("page");
    EXPECT_FALSE(shown.value("text").toString().contains("out of the lock")) << command("page");
    shot("dashboard");

    // Closing it in a lock goes back to the lock; the program keeps running.
    ASSERT_EQ(command("click closeButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return !visible("navBarView"); }));
    EXPECT_TRUE(visible("primaryTextLabel"));
    EXPECT_TRUE(lock_->running());
}

TEST_F(LockPanelsTest, ClosingTheDashboardOnlyWindowEndsTheProgramWithBothNotices) {
    if (test::findProgram("python3").empty()) KAVLO_SKIP_MISSING() << "needs python3 for a web server";
    const fs::path site = root_.path() / "site";
    fs::create_directories(site / "child-app/dashboard");
    std::ofstream(site / "child-app/dashboard/tok9.html") << "<h1>Anna's dashboard</h1>";
    WebFolder dashboard(site);
    ASSERT_TRUE(dashboard.start());
    Heard heard(bus_.address());
    std::map<std::string, std::string> env{{"KAVLO_DASHBOARD_URL", dashboard.base()}};
    if (::geteuid() == 0) {
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu --disable-dev-shm-usage";
    }
    // No end and a token: the dashboard alone, open at once without asking the service.
    startWithService({"-u", kUser, "-i", "1000", "-t", "tok9.html"}, env);
    ASSERT_TRUE(
        test::eventually([&] { return dashboard.asked("/child-app/dashboard/tok9.html"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(bodiesOf("getdashboardurl").empty());
    const pid_t pid = lock_->pid();
    ASSERT_EQ(command("click closeButton"), "ok");
    ASSERT_TRUE(test::eventually([&] { return !heard.named(kTerminationNotification).empty(); }));
    ASSERT_EQ(heard.named(lock::kDashboardClosedNotification).size(), 1u);
    const Notification closed = heard.named(lock::kDashboardClosedNotification).front();
    EXPECT_EQ(*closed.userInfo.asDictionary()->at("UID").asString(), std::to_string(::getuid()));
    const Notification notice = heard.named(kTerminationNotification).front();
    EXPECT_EQ(notice.userInfo.asDictionary()->at("OrigPID").asInteger(), std::optional<std::int64_t>(pid));
    auto result = lock_->wait(std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 0) << result.describe();
}

// The service starts the lock with a bare environment: the dashboard's address (like every
// setting of the lock's) comes from the applications' settings file.
TEST_F(LockPanelsTest, TheDashboardsAddressComesFromTheApplicationsSettingsFile) {
    if (test::findProgram("python3").empty()) KAVLO_SKIP_MISSING() << "needs python3 for a web server";
    const fs::path site = root_.path() / "site";
    fs::create_directories(site / "child-app/dashboard");
    std::ofstream(site / "child-app/dashboard/tok7.html") << "<h1>Anna's dashboard</h1>";
    WebFolder dashboard(site);
    ASSERT_TRUE(dashboard.start());
    const fs::path settings = root_.path() / "apps.env";
    std::ofstream(settings) << "KAVLO_DASHBOARD_URL=" << dashboard.base() << "\n";
    std::map<std::string, std::string> env{{"KAVLO_APPS_ENV", settings.string()}};
    if (::geteuid() == 0) {
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu --disable-dev-shm-usage";
    }
    startWithService({"-u", kUser, "-i", "1000", "-t", "tok7.html"}, env);
    EXPECT_TRUE(
        test::eventually([&] { return dashboard.asked("/child-app/dashboard/tok7.html"); }, std::chrono::seconds(60)))
        << lock_->outputSoFar();
}

// The service's dashboard launch names no token when it has none at hand: the window asks the
// service and shows the dashboard; with no answer it shows the dashboard's base address. Either
// way the child sees the dashboard and its Close, never a lock they could not leave.
TEST_F(LockPanelsTest, TheDashboardLaunchWithoutATokenStillShowsTheDashboard) {
    if (test::findProgram("python3").empty()) KAVLO_SKIP_MISSING() << "needs python3 for a web server";
    const fs::path site = root_.path() / "site";
    fs::create_directories(site / "child-app/dashboard");
    // The page says when it has been painted (two frames after it ran).
    const std::string painted =
        "<script>requestAnimationFrame(function(){ requestAnimationFrame(function(){ fetch('/painted'); }); });"
        "</script>";
    std::ofstream(site / "child-app/dashboard/tok5.html")
        << "<html><body style='font-family:sans-serif;margin:40px'><h1>Anna's dashboard</h1>"
        << "<p>Screen time left today: 1 h 20 min</p><p>Next block: 9:30 pm</p>" << painted << "</body></html>";
    std::ofstream(site / "child-app/dashboard/index.html")
        << "<html><body><h1>Dashboard</h1>" << painted << "</body></html>";
    WebFolder dashboard(site);
    ASSERT_TRUE(dashboard.start());
    std::map<std::string, std::string> env{{"KAVLO_DASHBOARD_URL", dashboard.base()}};
    if (::geteuid() == 0) {
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu --disable-dev-shm-usage";
    }

    dashboardToken_ = "tok5.html";
    startWithService({"-u", kUser, "-i", "1000"}, env);
    ASSERT_TRUE(
        test::eventually([&] { return dashboard.asked("/child-app/dashboard/tok5.html"); }, std::chrono::seconds(60)))
        << lock_->outputSoFar();
    ASSERT_TRUE(test::eventually([&] { return dashboard.asked("/painted") && !visible("webProgress"); },
                                 std::chrono::seconds(60)));
    EXPECT_EQ(bodiesOf("getdashboardurl").size(), 1u);
    EXPECT_TRUE(visible("navBarView"));
    EXPECT_TRUE(visible("webContainerView"));
    EXPECT_TRUE(visible("closeButton"));
    shot("dashboard-only");
    hook_.close();
    lock_->sendSignal(SIGTERM);
    lock_->wait(std::chrono::seconds(30));

    // The service cannot name it: the base address, still with its Close.
    refuseDashboard_ = true;
    startWithService({"-u", kUser, "-i", "1000"}, env);
    ASSERT_TRUE(test::eventually([&] { return dashboard.asked("/child-app/dashboard/ "); }, std::chrono::seconds(60)))
        << lock_->outputSoFar();
    EXPECT_EQ(bodiesOf("getdashboardurl").size(), 1u);
    EXPECT_TRUE(visible("navBarView"));
    EXPECT_TRUE(visible("closeButton"));
}
