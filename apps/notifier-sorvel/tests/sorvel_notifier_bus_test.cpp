// KavloSorvelNotifier on a private bus with the desktop's side played by a stand-in (a tray
// watcher and a notification server): the "update" notification comes 10 s after the reply that
// asks for it, its next showing is kept in the user's schedule file a day later, a click on it
// opens the popover, and an "Up to date" reply withdraws it and empties the schedule; the older
// service's status-changed notice polls at once from root only; "notifierEnabled" off takes the
// item away and on brings a new one.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "client/tests/UITestSupport.h"
#include "platform/value/Json.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/OwnBus.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::ui::test;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStatusChanged = "com.kavlo.KavloSorvelService.statusChanged";

fs::path built(const std::string& path) { return kavlo::test::binaryDir() / path; }

double wallNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

class SorvelNotifierBusTest : public ::testing::Test {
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
                const int n = ++statusCount_;
                return {okReply(Dictionary{{"filter", Value(dict({{"filtering", "1"},
                                                                  {"profile", Value("Sam " + std::to_string(n))},
                                                                  {"kavlodriverstatus", std::int64_t{0}}}))},
                                           {"sync", Value(dict({{"code", "0"}, {"synctime", "700000000.0"}}))},
                                           {"update", Value(dict({{"currentPackageVersion", "3.1.0"},
                                                                  {"updateAvailable", updateAvailable_ ? "1" : "0"},
                                                                  {"updateShortVersion", "3.2.0"},
                                                                  {"updateVersion", "320"},
                                                                  {"updateDownloaded", "0"},
                                                                  {"lastChecked", "700000000.0"}}))},
                                           {"settings", Value(dict({{"notifierEnabled", enabled_ ? "1" : "0"}}))}})};
            });
        standIn_ = std::make_unique<test::ChildProcess>();
        test::ChildOptions options;
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
        ASSERT_TRUE(
            standIn_->start({built("apps/notifier/notifier_bus_standin").string(), "--watcher", "--notifications"},
                            options) &&
            standIn_->waitForOutput("ready\n"))
            << standIn_->outputSoFar();
    }
    void startApp() {
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},
            {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
            {"KAVLO_DBUS_ADDRESS", bus_.address()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"KAVLO_APPS_ENV", (root_.path() / "apps.env").string()},
            {"XDG_STATE_HOME", (root_.path() / "state").string()},
        };
        ASSERT_TRUE(app_.start(built("apps/notifier-sorvel/KavloSorvelNotifier").string(), display_, env))
            << app_.error();
    }
    // The notice, sent on the bus by a process of `uid` that stays connected.
    void postStatusChanged(uid_t uid) {
        auto poster = std::make_unique<test::ChildProcess>();
        test::ChildOptions options;
        options.uid = uid;
        options.gid = uid == 0 ? 0 : 65534;
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
        // Another user may not reach the build tree: it runs a copy in a folder every user enters.
        const fs::path copy = reachable_.path() / "notifier_bus_standin";
        if (!fs::exists(copy)) {
            fs::copy_file(built("apps/notifier/notifier_bus_standin"), copy);
            fs::permissions(copy, fs::perms(0755));
        }
        ASSERT_TRUE(poster->start({copy.string(), "--post", kStatusChanged}, options)) << poster->error();
        ASSERT_TRUE(poster->waitForOutput("posted\n")) << poster->outputSoFar();
        posters_.push_back(std::move(poster));
    }
    int statusCount() {
        std::lock_guard lock(mutex_);
        return statusCount_;
    }
    void set(bool updateAvailable, bool enabled) {
        std::lock_guard lock(mutex_);
        updateAvailable_ = updateAvailable;
        enabled_ = enabled;
    }
    bool shows(int reply) { return app_.waitForText("filterStatusLabel", "Sam " + std::to_string(reply)); }
    // The schedule file's entries.
    Array schedule() {
        std::string text;
        const fs::path file = root_.path() / "state" / "kavlo" / "sorvel-notifications.json";
        if (!fs::exists(file)) return {};
        text = test::readFile(file);
        const JsonResult parsed = Json::parse(text);
        const Dictionary* root = parsed ? parsed.value.asDictionary() : nullptr;
        const Value* list = root && root->count("notifications") ? &root->at("notifications") : nullptr;
        return list && list->asArray() ? *list->asArray() : Array{};
    }

    std::mutex mutex_;
    int statusCount_ = 0;
    bool updateAvailable_ = true;
    bool enabled_ = true;
    XvfbDisplay display_;
    test::OwnBus bus_;
    test::TempRoot root_;
    test::TempRoot reachable_{test::TempRoot::Reach::everyone};
    std::unique_ptr<ScriptedControlServer> server_;
    std::unique_ptr<test::ChildProcess> standIn_;
    std::vector<std::unique_ptr<test::ChildProcess>> posters_;
    AppDriver app_;
};

TEST_F(SorvelNotifierBusTest, TheUpdateNotificationComesOnItsScheduleOpensThePopoverAndGoesWhenUpToDate) {
    const double started = wallNow();
    startApp();
    ASSERT_TRUE(test::eventually([&] { return statusCount() == 1; }));
    // Scheduled for 10 s after the reply, in the user's own file.
    ASSERT_TRUE(test::eventually([&] { return schedule().size() == 1; })) << app_.output();
    {
        const Array entries = schedule();
        const Dictionary& entry = *entries[0].asDictionary();
        EXPECT_EQ(*entry.at("type").asString(), "update");
        EXPECT_EQ(*entry.at("version").asString(), "3.2.0 (320)");
        EXPECT_EQ(entry.at("count").asInteger(), 0);
        const double due = entry.at("due").asNumber().value_or(0);
        EXPECT_GE(due, started + 10);
        EXPECT_LE(due, wallNow() + 10);
    }
    ASSERT_TRUE(standIn_->waitForOutput(
        "Update Available|3.2.0 (320)/A new software update is available. Click to install|default,\n",
        std::chrono::seconds(60)))
        << standIn_->outputSoFar() << app_.output();
    // Shown once; the next showing a day later.
    ASSERT_TRUE(test::eventually([&] {
        auto s = schedule();
        return s.size() == 1 && s[0].asDictionary()->at("count").asInteger() == 1;
    }));
    const double due = schedule()[0].asDictionary()->at("due").asNumber().value_or(0);
    EXPECT_GE(due, started + 86400);
    EXPECT_LE(due, wallNow() + 86400);

    // A click on it opens the popover.
    EXPECT_EQ(app_.command("screen"), "closed");
    ASSERT_TRUE(standIn_->sendSignal(SIGUSR1));
    ASSERT_TRUE(app_.waitForScreen("KavloStatusViewController")) << app_.output();

    // Up to date: withdrawn, and nothing left in the schedule.
    set(false, true);
    postStatusChanged(0);
    ASSERT_TRUE(standIn_->waitForOutput("close 1\n")) << standIn_->outputSoFar();
    EXPECT_TRUE(test::eventually([&] { return schedule().empty(); }));
}

TEST_F(SorvelNotifierBusTest, TheNoticePollsAtOnceOnlyFromRootAndTheSettingShowsOrRemovesTheItem) {
    set(false, true);
    startApp();
    ASSERT_TRUE(standIn_->waitForOutput("registered ")) << standIn_->outputSoFar() << app_.output();
    ASSERT_TRUE(app_.ok("open"));
    ASSERT_TRUE(shows(1)) << app_.output();
    postStatusChanged(0);
    ASSERT_TRUE(shows(2)) << app_.output();
    // From another user: ignored. The root notice after it is answered as the third reply, so
    // the other one made no poll of its own before it.
    postStatusChanged(65534);
    postStatusChanged(0);
    ASSERT_TRUE(shows(3));
    EXPECT_EQ(statusCount(), 3);

    // The parent turns the notifier off: the item leaves the panel (and the popover closes).
    set(false, false);
    postStatusChanged(0);
    ASSERT_TRUE(standIn_->waitForOutput("unregistered ")) << standIn_->outputSoFar() << app_.output();
    EXPECT_TRUE(app_.waitForScreen("none"));
    // On again: a new item.
    set(false, true);
    const std::size_t before = standIn_->outputSoFar().size();
    postStatusChanged(0);
    ASSERT_TRUE(test::eventually([&] {
        return standIn_->outputSoFar().find("registered ", before) != std::string::npos;
    })) << standIn_->outputSoFar();
    EXPECT_TRUE(app_.waitForScreen("closed"));
}

}  // namespace
