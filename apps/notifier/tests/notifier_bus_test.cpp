// KavloNotifier on a private bus with the desktop's side played by a stand-in: the "update"
// notification once per run and withdrawn when the service says "Up to date", a click on it
// opening the pop-over, the service's status-changed notice polling at once from root only, and
// the tray item registering with a StatusNotifierWatcher that appears after the program started,
// showing its icon and opening the pop-over on Activate, and leaving and coming back as the
// service's "notifierEnabled" goes to 0 and back; the version button's "updatecheck" and an
// update the privileged helper refuses, shown as an error.

#include <gtest/gtest.h>

#include <signal.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "apps/common/core/Notifications.h"
#include "apps/common/tests/support/AppDriver.h"
#include "client/tests/UITestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OwnBus.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::ui::test;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
namespace fs = std::filesystem;

namespace {

fs::path built(const char* name) { return kavlo::test::binaryDir() / "apps" / "notifier" / name; }

struct Reply {
    bool updateAvailable = true;
    std::int64_t driverStatus = 0;
    bool gone = false;
    bool notifierEnabled = true;
    // Downloaded and ready to install from this path.
    std::optional<std::string> downloadedTo;
};

template <class F>
Reply with(F change) {
    Reply r;
    change(r);
    return r;
}

Dictionary update(const Reply& r) {
    Dictionary d = dict({{"currentPackageVersion", "3.1.0"},
                         {"checkInProgress", "0"},
                         {"updateAvailable", r.updateAvailable ? "1" : "0"},
                         {"updateShortVersion", "3.2.0"},
                         {"updateVersion", "320"},
                         {"updateDownloaded", r.downloadedTo ? "1" : "0"},
                         {"downloadProgress", r.downloadedTo ? "100.000000" : "0.000000"},
                         {"lastChecked", "700000000.0"}});
    if (r.downloadedTo) d["updatePath"] = Value(*r.downloadedTo);
    return d;
}

class NotifierBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        if (bus_.address().empty()) KAVLO_SKIP_MISSING() << "no private D-Bus daemon";
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "the service's notice comes from root";
        server_ =
            std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
                if (r.command == "initialize") return {initializeReply()};
                if (r.command != "status") return {okReply({})};
                std::lock_guard lock(mutex_);
                // The service gone: the connection ends without an answer.
                if (reply_.gone) return ScriptedControlServer::Answer::closing();
                const int n = ++statusCount_;
                const Dictionary filter = dict({{"filtering", "1"},
                                                {"profile", Value("Sam " + std::to_string(n))},
                                                {"kavlodriverstatus", reply_.driverStatus},
                                                {"hotspot", "0"},
                                                {"parentmodeenabled", "0"}});
                return {okReply(
                    Dictionary{{"filter", Value(filter)},
                               {"sync", Value(dict({{"code", "0"}, {"synctime", "700000000.0"}}))},
                               {"update", Value(update(reply_))},
                               {"settings", Value(dict({{"notifierEnabled", reply_.notifierEnabled ? "1" : "0"}}))}})};
            });
    }
    bool startStandIn(std::vector<std::string> flags) {
        auto child = std::make_unique<test::ChildProcess>();
        std::vector<std::string> argv{built("notifier_bus_standin").string()};
        argv.insert(argv.end(), flags.begin(), flags.end());
        test::ChildOptions options;
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
        if (!child->start(argv, options) || !child->waitForOutput("ready\n")) return false;
        standIns_.push_back(std::move(child));
        return true;
    }
    test::ChildProcess& standIn() { return *standIns_.back(); }
    void startApp(std::vector<std::string> arguments = {}, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},          {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},  {"KAVLO_DBUS_ADDRESS", bus_.address()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}, {"KAVLO_APPS_ENV", (root_.path() / "apps.env").string()},
            {"KAVLO_CONTROL_APPLICATION", "/bin/true"},
        };
        for (auto& [k, v] : extra) env[k] = v;
        ASSERT_TRUE(app_.start(built("KavloNotifier").string(), display_, env, nullptr, std::nullopt, arguments))
            << app_.error();
    }
    // The service's notice, sent on the bus by a process of `uid` that stays connected.
    void postStatusChanged(uid_t uid) {
        auto poster = std::make_unique<test::ChildProcess>();
        test::ChildOptions options;
        options.uid = uid;
        options.gid = uid == 0 ? 0 : 65534;
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
        // Another user may not reach the build tree: it runs a copy in a folder every user enters.
        const std::filesystem::path copy = reachable_.path() / "notifier_bus_standin";
        if (!std::filesystem::exists(copy)) {
            std::filesystem::copy_file(built("notifier_bus_standin"), copy);
            std::filesystem::permissions(copy, std::filesystem::perms(0755));
        }
        ASSERT_TRUE(poster->start({copy.string(), "--post", "com.kavlo.KavloService.statusChanged"}, options))
            << poster->error();
        ASSERT_TRUE(poster->waitForOutput("posted\n")) << poster->outputSoFar();
        posters_.push_back(std::move(poster));
    }
    test::TempRoot reachable_{test::TempRoot::Reach::everyone};
    int statusCount() {
        std::lock_guard lock(mutex_);
        return statusCount_;
    }
    void setReply(Reply r) {
        std::lock_guard lock(mutex_);
        reply_ = r;
    }
    std::size_t requestsOf(const std::string& command) const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.command == command;
        return n;
    }
    bool shows(int reply) { return app_.waitForText("kavloProfileNameLabel", "Sam " + std::to_string(reply)); }
    std::size_t count(const std::string& text) {
        const std::string out = standIn().outputSoFar();
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }

    std::mutex mutex_;
    int statusCount_ = 0;
    Reply reply_;
    XvfbDisplay display_;
    test::OwnBus bus_;
    test::TempRoot root_;
    std::unique_ptr<ScriptedControlServer> server_;
    std::vector<std::unique_ptr<test::ChildProcess>> standIns_;
    std::vector<std::unique_ptr<test::ChildProcess>> posters_;
    AppDriver app_;
};

TEST_F(NotifierBusTest, UpdateNotificationOncePerRunWithdrawnWhenUpToDateAndItsClickOpensThePopover) {
    ASSERT_TRUE(startStandIn({"--notifications"}));
    startApp();
    ASSERT_TRUE(test::eventually([&] { return statusCount() == 1; }));
    ASSERT_TRUE(
        standIn().waitForOutput("Update Available|3.2.0 (320)/A new software update is available. Click to "
                                "install|default,,InstallUpdate,Install\n"))
        << standIn().outputSoFar() << app_.output();

    // Up to date: withdrawn.
    setReply(with([](Reply& r) { r.updateAvailable = false; }));
    postStatusChanged(0);
    ASSERT_TRUE(standIn().waitForOutput("close 1\n")) << standIn().outputSoFar();

    // Available again, then the driver asks for permission: the permission notification comes,
    // and no second update notification before it.
    setReply(with([](Reply& r) { r.updateAvailable = true; }));
    postStatusChanged(0);
    ASSERT_TRUE(test::eventually([&] { return statusCount() == 3; }));
    setReply(with([](Reply& r) { r.driverStatus = 7; }));
    postStatusChanged(0);
    ASSERT_TRUE(standIn().waitForOutput("User Permission Required!|Please Provide Permission!|default,\n"))
        << standIn().outputSoFar();
    EXPECT_EQ(count("Update Available"), 1u) << standIn().outputSoFar();

    // A click on the notification opens the pop-over (on the panel of the permission state).
    EXPECT_EQ(app_.command("screen"), "closed");
    ASSERT_TRUE(standIn().sendSignal(SIGUSR1));
    ASSERT_TRUE(standIn().waitForOutput("invoked 2\n")) << standIn().outputSoFar();
    ASSERT_TRUE(app_.waitForScreen("ContainerFilteringDisabledViewController")) << app_.output();
}

TEST_F(NotifierBusTest, StatusChangedPollsAtOnceOnlyFromRoot) {
    startApp({"--popover"});
    ASSERT_TRUE(shows(1)) << app_.output();
    postStatusChanged(0);
    ASSERT_TRUE(shows(2)) << app_.output();
    // From another user: ignored. The root notice after it is answered as the third reply, so
    // the other one made no poll of its own before it.
    postStatusChanged(65534);
    postStatusChanged(0);
    ASSERT_TRUE(shows(3));
    EXPECT_EQ(statusCount(), 3);
}

TEST_F(NotifierBusTest, TrayItemRegistersWithALateWatcherShowsItsIconAndActivateOpensThePopover) {
    startApp();
    ASSERT_TRUE(test::eventually([&] { return statusCount() == 1; }));
    EXPECT_EQ(app_.command("screen"), "closed");
    // The watcher comes after the program: the item registers then.
    ASSERT_TRUE(startStandIn({"--watcher"}));
    ASSERT_TRUE(standIn().waitForOutput("registered ")) << standIn().outputSoFar() << app_.output();
    std::string out = standIn().outputSoFar();
    std::string item = out.substr(out.find("registered ") + 11);
    item = item.substr(0, item.find('\n'));
    ASSERT_FALSE(item.empty());

    auto call = [&](std::vector<std::string> rest) {
        std::vector<std::string> argv{"gdbus", "call",          "--address",           bus_.address(), "--dest",
                                      item,    "--object-path", "/StatusNotifierItem", "--method"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return test::ChildProcess::run(argv);
    };
    if (test::findProgram("gdbus").empty()) KAVLO_SKIP_MISSING() << "gdbus is missing";
    const auto icon = call({"org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "IconPixmap"});
    ASSERT_TRUE(icon.succeeded()) << icon.describe();
    // At least one picture with its width, height and bytes.
    EXPECT_NE(icon.out.find("[(16, 16, [byte"), std::string::npos) << icon.out.substr(0, 200);
    const auto tip = call({"org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip"});
    EXPECT_NE(tip.out.find("Kavlo"), std::string::npos) << tip.out;

    const auto activate = call({"org.kde.StatusNotifierItem.Activate", "10", "10"});
    ASSERT_TRUE(activate.succeeded()) << activate.describe();
    ASSERT_TRUE(app_.waitForScreen("ContainerFilterEnabledViewController")) << app_.output();
}

}  // namespace

TEST_F(NotifierBusTest, AServiceThatDoesNotAnswerShowsAsNotRunningUntilItAnswersAgain) {
    setReply(with([](Reply& r) { r.gone = true; }));
    startApp({"--popover"});
    ASSERT_TRUE(app_.waitForText("filterStatusLabel", "Kavlo is not running")) << app_.output();
    EXPECT_EQ(app_.command("screen"), "ContainerFilteringDisabledViewController");
    // Back: its notice brings the next poll, and the state it reports.
    setReply(with([](Reply& r) { r.updateAvailable = false; }));
    postStatusChanged(0);
    ASSERT_TRUE(shows(1)) << app_.output();
}

TEST_F(NotifierBusTest, AButtonOpensTheControlApplicationAndThenNamesItsPage) {
    DistributedNotificationCenter center(bus_.address());
    ASSERT_TRUE(center.isConnected());
    std::mutex seenMutex;
    std::vector<std::string> seen;
    auto queue = DispatchQueue::create("fieldClicked");
    center.addObserver(apps::kFieldClickedNotification, queue, [&](const Notification& n) {
        std::lock_guard lock(seenMutex);
        seen.push_back(n.object);
    });
    startApp({"--popover"});
    ASSERT_TRUE(shows(1)) << app_.output();
    ASSERT_TRUE(app_.ok("click enableButton"));
    EXPECT_TRUE(app_.waitForScreen("closed"));
    // Once the application had its few seconds to come up.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(seenMutex);
        return !seen.empty();
    }));
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, std::vector<std::string>{"parentmode"});
    queue->shutdown();
}

// "Check now" asks the service; a downloaded update whose package the privileged helper refuses
// (here: not in root's updates folder) shows the helper's reason as a notification, never nothing.
TEST_F(NotifierBusTest, CheckNowAsksTheServiceAndAnUpdateTheHelperRefusesShowsWhy) {
    ASSERT_TRUE(startStandIn({"--notifications"}));
    // pkexec's part: the helper as root, with nothing of the caller's environment but its uid.
    const fs::path bin = root_.path() / "bin";
    fs::create_directories(bin);
    {
        std::ofstream out(bin / "pkexec");
        out << "#!/bin/sh\nexec env -i PKEXEC_UID=1000 PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$@\"\n";
    }
    fs::permissions(bin / "pkexec", fs::perms(0755));
    const fs::path helper = kavlo::test::binaryDir() / "apps" / "helper" / "kavlo-admin";
    ASSERT_TRUE(fs::exists(helper)) << helper;
    const fs::path package = root_.path() / "kavlo-3.2.0.deb";
    std::ofstream(package) << "not a package of root's updates folder";

    Reply r;
    r.updateAvailable = false;
    setReply(r);
    const char* path = std::getenv("PATH");
    startApp({"--popover"},
             {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"KAVLO_ADMIN_HELPER", helper.string()}});
    ASSERT_TRUE(shows(1)) << app_.output();
    ASSERT_EQ(app_.text("checkVersionNowButton"), "Check now");
    ASSERT_TRUE(app_.ok("click checkVersionNowButton"));
    ASSERT_TRUE(test::eventually([&] { return requestsOf("updatecheck") == 1; })) << app_.output();

    r.updateAvailable = true;
    r.downloadedTo = package.string();
    setReply(r);
    postStatusChanged(0);
    ASSERT_TRUE(app_.waitForText("checkVersionNowButton", "Update Now")) << app_.output();
    ASSERT_TRUE(app_.ok("click checkVersionNowButton"));
    ASSERT_TRUE(
        standIn().waitForOutput("The update was not installed|kavlo-admin: the package is not in the updates "
                                "folder"))
        << standIn().outputSoFar() << app_.output();
    EXPECT_EQ(requestsOf("updatecheck"), 1u);
    // The refused package is left as it was.
    EXPECT_EQ(test::readFile(package), "not a package of root's updates folder");
}

// The service turns the notifier off and on ("notifierEnabled"): the item leaves the tray (and
// an open pop-over closes) and comes back, each time once.
TEST_F(NotifierBusTest, TheItemLeavesWhileTheNotifierIsOffAndComesBackWhenOn) {
    ASSERT_TRUE(startStandIn({"--watcher"}));
    Reply r;
    r.updateAvailable = false;
    r.notifierEnabled = false;
    setReply(r);
    startApp();
    ASSERT_TRUE(test::eventually([&] { return statusCount() == 1; }));
    EXPECT_EQ(app_.command("screen"), "closed");
    EXPECT_EQ(count("\nregistered "), 0u) << standIn().outputSoFar();

    r.notifierEnabled = true;
    setReply(r);
    postStatusChanged(0);
    ASSERT_TRUE(test::eventually([&] { return count("\nregistered ") == 1; }))
        << standIn().outputSoFar() << app_.output();

    // Off while the pop-over is open (the tray's click opened it): both go.
    if (test::findProgram("gdbus").empty()) KAVLO_SKIP_MISSING() << "gdbus is missing";
    std::string item = standIn().outputSoFar();
    item = item.substr(item.find("\nregistered ") + 12);
    item = item.substr(0, item.find('\n'));
    const auto activate =
        test::ChildProcess::run({"gdbus", "call", "--address", bus_.address(), "--dest", item, "--object-path",
                                 "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "10", "10"});
    ASSERT_TRUE(activate.succeeded()) << activate.describe();
    ASSERT_TRUE(app_.waitForScreen("ContainerFilterEnabledViewController")) << app_.output();
    r.notifierEnabled = false;
    setReply(r);
    postStatusChanged(0);
    ASSERT_TRUE(test::eventually([&] { return count("unregistered ") == 1; })) << standIn().outputSoFar();
    EXPECT_TRUE(app_.waitForScreen("closed"));

    r.notifierEnabled = true;
    setReply(r);
    postStatusChanged(0);
    ASSERT_TRUE(test::eventually([&] { return count("\nregistered ") == 2; })) << standIn().outputSoFar();
    EXPECT_EQ(count("unregistered "), 1u);
}
