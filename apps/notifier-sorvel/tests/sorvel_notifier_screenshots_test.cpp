// KavloSorvelNotifier under a private X display against a scripted control port: its popover
// opened at start for each state of the filter, sync and update rows (and the download ring),
// saved to screenshots/KavloSorvelNotifier/ in the build tree for a person to look at, with the
// texts checked through the test hook; and what its buttons send: "syncnow", "updatecheck" with
// and without the download, nothing while downloading, and "Fix" opening the configured page.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "apps/common/core/StatusValues.h"
#include "apps/common/tests/support/AppDriver.h"
#include "client/tests/UITestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::ui::test;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
namespace fs = std::filesystem;

namespace {

fs::path program() { return kavlo::test::binaryDir() / "apps" / "notifier-sorvel" / "KavloSorvelNotifier"; }

fs::path shots() { return kavlo::test::screenshotFolder("KavloSorvelNotifier"); }

Value ago(double seconds) { return Value(std::to_string(apps::referenceTimeNow() - seconds)); }

Dictionary filterPart(const char* filtering, std::int64_t driver = 0, const char* hotspot = "0") {
    return dict(
        {{"filtering", filtering}, {"profile", "Sam (8-12)"}, {"kavlodriverstatus", driver}, {"hotspot", hotspot}});
}

Dictionary syncPart(const char* code = "0") { return dict({{"code", code}, {"synctime", ago(90)}, {"persist", "0"}}); }

Dictionary updatePart(const char* available, const char* downloaded, const char* progress) {
    return dict({{"currentPackageVersion", "3.1.0"},
                 {"checkInProgress", "0"},
                 {"updateAvailable", available},
                 {"updateShortVersion", "3.2.0"},
                 {"updateVersion", "320"},
                 {"updateDownloaded", downloaded},
                 {"downloadProgress", progress},
                 {"updatePath", "/Library/Kavlo/Updates/kavlo-3.2.0.pkg"},
                 {"lastChecked", ago(3 * 3600)}});
}

class SorvelNotifierScreenshotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
        // The page "Fix" opens goes to a stand-in of xdg-open that writes down its arguments.
        fs::create_directories(root_.path() / "bin");
        std::ofstream(root_.path() / "bin" / "xdg-open")
            << "#!/bin/sh\necho \"$@\" > '" << (root_.path() / "xdg-open.args").string() << "'\n";
        fs::permissions(root_.path() / "bin" / "xdg-open", fs::perms::owner_all);
    }
    void startApp(Dictionary filter, Dictionary sync, Dictionary update) {
        reply_ = Dictionary{{"filter", Value(std::move(filter))},
                            {"sync", Value(std::move(sync))},
                            {"update", Value(std::move(update))},
                            {"settings", Value(dict({{"notifierEnabled", "1"}}))}};
        server_ =
            std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
                if (r.command == "initialize") return {initializeReply()};
                if (r.command == "status") {
                    std::lock_guard lock(mutex_);
                    return {okReply(reply_)};
                }
                return {okReply({})};
            });
        std::map<std::string, std::string> env{
            {"KAVLO_CONTROL_HOST", "127.0.0.1"},
            {"KAVLO_CONTROL_PORT", std::to_string(server_->port())},
            {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
            {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root_.path() / "no-bus").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_.path() / "no-session-bus").string()},
            {"KAVLO_APPS_ENV", (root_.path() / "apps.env").string()},
            {"XDG_STATE_HOME", (root_.path() / "state").string()},
            {"PATH", (root_.path() / "bin").string() + ":/usr/bin:/bin"},
            {"KAVLO_FILTER_SETTINGS_URL", "https://help.kavlo.invalid/permission"},
            {"TZ", "UTC"},
        };
        ASSERT_TRUE(app_.start(program().string(), display_, env, nullptr, std::nullopt, {"--popover"}))
            << app_.error();
        ASSERT_TRUE(app_.waitForScreen("KavloStatusViewController")) << app_.output();
    }
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + ".png");
        fs::remove(file);
        EXPECT_EQ(app_.command("shot " + file.string()), "ok") << name;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
    }
    std::size_t requestsOf(const std::string& command, std::optional<Dictionary> params = std::nullopt) const {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) {
            if (r.command != command) continue;
            if (params) {
                auto got = r.params();
                if (!got) continue;
                bool all = true;
                for (const auto& [k, v] : *params) all = all && got->count(k) && got->at(k) == v;
                if (!all) continue;
            }
            ++n;
        }
        return n;
    }

    std::mutex mutex_;
    Dictionary reply_;
    XvfbDisplay display_;
    test::TempRoot root_;
    std::unique_ptr<ScriptedControlServer> server_;
    AppDriver app_;
};

// Each state of the three rows, drawn.
TEST_F(SorvelNotifierScreenshotsTest, ThePopoverInEachState) {
    struct Case {
        const char* name;
        Dictionary filter;
        Dictionary sync;
        Dictionary update;
        std::string icon;
        std::map<std::string, std::string> texts;
        std::vector<std::string> hidden;
    };
    Dictionary inProgress = dict({{"syncInProgress", "1"}});
    Dictionary checking = updatePart("0", "0", "0");
    checking["checkInProgress"] = Value("1");
    const Case cases[] = {
        {"filtering-enabled",
         filterPart("1"),
         syncPart(),
         updatePart("0", "0", "0"),
         "active.pdf 16",
         {{"filterStatusLabel", "Sam (8-12)"},
          {"settingsButtonTitle", "Settings"},
          {"syncStatusLabel", "Successfully synced"},
          {"syncTimeLabel", "1 minute ago"},
          {"versionLabel", "Version: 3.1.0"},
          {"updateStatusLabel", "Up to date"},
          {"updateCheckTimeLabel", "3 hours ago"},
          {"checkUpdateButtonTitle", "Check Now"}},
         {}},
        {"filtering-disabled-sync-failed",
         filterPart("0"),
         syncPart("500"),
         updatePart("0", "0", "0"),
         "disabled_error.pdf 3",
         {{"filterStatusLabel", "Filtering Disabled"},
          {"settingsButtonTitle", "Enable Filter"},
          {"syncStatusLabel", "Sync failed (500)"}},
         {}},
        {"permission-required",
         filterPart("1", 7),
         syncPart("500"),
         updatePart("0", "0", "0"),
         "active_error.pdf 19",
         {{"filterStatusLabel", "User Permission Required!"}, {"settingsButtonTitle", "Fix"}},
         {}},
        {"driver-error",
         filterPart("1", 2),
         syncPart(),
         updatePart("0", "0", "0"),
         "active_error.pdf 19",
         {{"filterStatusLabel", "Driver Error!"}, {"settingsButtonTitle", "Settings"}},
         {}},
        {"hotspot",
         filterPart("1", 0, "1"),
         syncPart(),
         updatePart("0", "0", "0"),
         "active_hotspot.pdf 18",
         {{"filterStatusLabel", "Wifi hotspot!"}},
         {}},
        {"sync-in-progress-checking",
         filterPart("1"),
         inProgress,
         checking,
         "active.pdf 16",
         {{"syncStatusLabel", "Sync in progress"}, {"updateStatusLabel", "Checking for update ..."}},
         {"syncTimeLabel", "updateCheckLabel", "updateCheckTimeLabel"}},
        {"update-available",
         filterPart("1"),
         syncPart(),
         updatePart("1", "0", "0.000000"),
         "active.pdf 16",
         {{"updateStatusLabel", "3.2.0 (320) available"}, {"checkUpdateButtonTitle", "Download Now"}},
         {"updateCheckLabel", "updateCheckTimeLabel"}},
        {"download-ring",
         filterPart("1"),
         syncPart(),
         updatePart("1", "1", "0.650000"),
         "active.pdf 16",
         {{"updateStatusLabel", "3.2.0 (320)"}, {"checkUpdateButtonTitle", "Downloading"}},
         {"updateCheckLabel", "updateCheckTimeLabel"}},
        {"update-downloaded",
         filterPart("1"),
         syncPart(),
         updatePart("1", "1", "100.000000"),
         "active.pdf 16",
         {{"updateStatusLabel", "3.2.0 (320) downloaded"}, {"checkUpdateButtonTitle", "Update Now"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startApp(c.filter, c.sync, c.update);
        EXPECT_EQ(app_.command("icon"), c.icon);
        for (const auto& [outlet, text] : c.texts)
            EXPECT_TRUE(app_.waitForText(outlet, text)) << outlet << ": " << app_.text(outlet);
        for (const auto& outlet : c.hidden) EXPECT_FALSE(app_.visible(outlet)) << outlet;
        EXPECT_EQ(app_.command("ring"), std::string(c.name) == "download-ring" ? "0.650" : "none");
        shot(c.name);
        if (std::string(c.name) == "download-ring") {
            const fs::path ring = shots() / "download-ring-enlarged.png";
            EXPECT_EQ(app_.command("ringshot " + ring.string()), "ok");
        }
        app_.stop();
    }
}

TEST_F(SorvelNotifierScreenshotsTest, TheButtonsSendTheirCommandsAndNothingWhileDownloading) {
    startApp(filterPart("1"), syncPart(), updatePart("1", "0", "0.000000"));
    ASSERT_TRUE(app_.ok("click syncButton"));
    ASSERT_TRUE(test::eventually([&] { return requestsOf("syncnow") == 1; })) << app_.output();
    ASSERT_TRUE(app_.ok("click checkUpdateButton"));
    ASSERT_TRUE(test::eventually([&] { return requestsOf("updatecheck", dict({{"download", "1"}})) == 1; }));
    app_.stop();

    // Downloading: the update button does nothing; the sync after it shows nothing went before.
    startApp(filterPart("1"), syncPart(), updatePart("1", "1", "0.200000"));
    ASSERT_TRUE(app_.ok("click checkUpdateButton"));
    ASSERT_TRUE(app_.ok("click syncButton"));
    ASSERT_TRUE(test::eventually([&] { return requestsOf("syncnow") == 1; })) << app_.output();
    EXPECT_EQ(requestsOf("updatecheck"), 0u);
    app_.stop();

    // Up to date: "Check Now" checks without downloading.
    startApp(filterPart("1"), syncPart(), updatePart("0", "0", "0"));
    ASSERT_TRUE(app_.ok("click checkUpdateButton"));
    ASSERT_TRUE(test::eventually([&] { return requestsOf("updatecheck") == 1; }));
    EXPECT_EQ(requestsOf("updatecheck", dict({{"download", "1"}})), 0u);
}

TEST_F(SorvelNotifierScreenshotsTest, FixOpensTheConfiguredPageAndSendsNothing) {
    startApp(filterPart("0", 7), syncPart(), updatePart("0", "0", "0"));
    ASSERT_TRUE(app_.waitForText("settingsButtonTitle", "Fix"));
    ASSERT_TRUE(app_.ok("click settingsButton"));
    const fs::path args = root_.path() / "xdg-open.args";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(args) && fs::file_size(args) > 0; })) << app_.output();
    EXPECT_EQ(test::readFile(args), "https://help.kavlo.invalid/permission\n");
    // The popover stays open; no command went to the service.
    EXPECT_EQ(app_.screen(), "KavloStatusViewController");
    for (const auto& r : server_->requests())
        EXPECT_TRUE(r.command == "initialize" || r.command == "status") << r.command;
}

}  // namespace
