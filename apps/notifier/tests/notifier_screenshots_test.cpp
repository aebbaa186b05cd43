// KavloNotifier under a private X display against a scripted control port: its pop-over opened at
// start for each of the four panels (and the dashboard tab), driven through its test hook, and a
// sheet of the eight tray icons on a light and a dark panel, and the item docked in a real XEmbed
// system tray (trayer) when no StatusNotifierWatcher is on the bus. The pictures go to
// screenshots/KavloNotifier/ in the build tree for a person to look at; the checks here are on
// what the hook reports, not on pixels.

#include <gtest/gtest.h>

#include <signal.h>

#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "apps/common/tray/TrayIcons.h"
#include "apps/lock/tests/support/X11Picture.h"
#include "apps/notifier/core/NotifierPanels.h"
#include "client/tests/UITestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::ui::test;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
namespace fs = std::filesystem;

namespace {

fs::path program() { return kavlo::test::binaryDir() / "apps" / "notifier" / "KavloNotifier"; }

fs::path shots() { return kavlo::test::screenshotFolder("KavloNotifier"); }

std::string secondsAgo(double seconds) {
    using namespace std::chrono;
    const double now =
        notifier::referenceTimeFromUnix(duration<double>(system_clock::now().time_since_epoch()).count());
    return std::to_string(now - seconds);
}

Dictionary statusReply(Dictionary filter) {
    return Dictionary{{"filter", Value(std::move(filter))},
                      {"sync", Value(dict({{"code", "0"}, {"synctime", Value(secondsAgo(90))}, {"persist", "0"}}))},
                      {"update", Value(dict({{"currentPackageVersion", "3.1.0"},
                                             {"checkInProgress", "0"},
                                             {"updateAvailable", "1"},
                                             {"updateShortVersion", "3.2.0"},
                                             {"updateVersion", "320"},
                                             {"updateDownloaded", "0"},
                                             {"downloadProgress", "0.000000"},
                                             {"lastChecked", Value(secondsAgo(3 * 3600))}}))},
                      {"settings", Value(dict({{"notifierEnabled", "1"}}))}};
}

class NotifierScreenshotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.start()) KAVLO_SKIP_MISSING() << display_.error();
    }
    void startApp(Dictionary filter, std::vector<std::string> arguments = {"--popover"}) {
        {
            std::lock_guard lock(mutex_);
            filter_ = std::move(filter);
        }
        server_ =
            std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
                if (r.command == "initialize") return {initializeReply()};
                if (r.command == "status") {
                    std::lock_guard lock(mutex_);
                    return {okReply(statusReply(filter_))};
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
            {"TZ", "UTC"},
            {"KAVLO_CONTROL_APPLICATION", (root_.path() / "control-app").string()},
        };
        // The control application's stand-in: it writes down how it was started.
        {
            std::ofstream script(root_.path() / "control-app");
            script << "#!/bin/sh\necho \"$@\" > '" << (root_.path() / "control-app.args").string() << "'\n";
        }
        fs::permissions(root_.path() / "control-app", fs::perms::owner_all);
        ASSERT_TRUE(app_.start(program().string(), display_, env, nullptr, std::nullopt, arguments)) << app_.error();
    }
    void shot(const std::string& name) {
        const fs::path file = shots() / (name + ".png");
        fs::remove(file);
        EXPECT_EQ(app_.command("shot " + file.string()), "ok") << name;
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;
    }

    std::mutex mutex_;
    Dictionary filter_;
    XvfbDisplay display_;
    test::TempRoot root_;
    std::unique_ptr<ScriptedControlServer> server_;
    AppDriver app_;
};

TEST_F(NotifierScreenshotsTest, FilterEnabledPanelAndDashboardTab) {
    startApp(dict({{"filtering", "1"},
                   {"profile", "Sam (8-12)"},
                   {"kavlodriverstatus", 0},
                   {"hotspot", "0"},
                   {"parentmodeenabled", "0"}}));
    ASSERT_TRUE(app_.waitForScreen("ContainerFilterEnabledViewController")) << app_.output();
    EXPECT_TRUE(app_.waitForText("lastSyncTimeIndicatorLabel", "Last Synced:1 min ago"));
    EXPECT_EQ(app_.text("kavloProfileNameLabel"), "Sam (8-12)");
    EXPECT_EQ(app_.text("versionStatusLabel"), "3.2.0 (320) available");
    EXPECT_EQ(app_.text("checkVersionNowButton"), "Download Now");
    EXPECT_EQ(app_.text("versionUpdatedTimeIndicatorLabel"), "Updated: 3 hrs ago");
    EXPECT_TRUE(app_.visible("dashboardButton"));
    shot("ContainerFilterEnabledViewController");
    ASSERT_TRUE(app_.ok("click dashboardButton"));
    ASSERT_TRUE(app_.waitForScreen("ContainerDashboardViewController"));
    EXPECT_TRUE(app_.visible("openMyDashboardButton"));
    shot("ContainerDashboardViewController");
    ASSERT_TRUE(app_.ok("click parentMenuButton"));
    ASSERT_TRUE(app_.waitForScreen("ContainerFilterEnabledViewController"));

    // "View" closes the pop-over and starts the control application with its fixed argument.
    ASSERT_TRUE(app_.ok("click viewButton"));
    EXPECT_TRUE(app_.waitForScreen("closed"));
    const fs::path args = root_.path() / "control-app.args";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(args) && fs::file_size(args) > 0; })) << app_.output();
    EXPECT_EQ(test::readFile(args), "/bin\n");
}

TEST_F(NotifierScreenshotsTest, ParentModePanel) {
    startApp(dict({{"filtering", "0"},
                   {"kavlodriverstatus", 0},
                   {"hotspot", "0"},
                   {"parentmodeenabled", "1"},
                   {"parentmodeprofile", "Parent"},
                   {"durationstring", "System Sleep"}}));
    ASSERT_TRUE(app_.waitForScreen("ContainerParentModeEnabledViewController")) << app_.output();
    EXPECT_TRUE(app_.waitForText("timeIndicatorLabel", "On until System Sleep"));
    EXPECT_TRUE(app_.visible("dashboardButton"));
    EXPECT_FALSE(app_.widget("dashboardButton")[QStringLiteral("enabled")].toBool());
    shot("ContainerParentModeEnabledViewController");
}

TEST_F(NotifierScreenshotsTest, NetworkExemptionPanel) {
    startApp(dict({{"filtering", "1"},
                   {"profile", "Sam (8-12)"},
                   {"kavlodriverstatus", 0},
                   {"hotspot", "0"},
                   {"networkexempted", "1"},
                   {"parentmodeenabled", "0"}}));
    ASSERT_TRUE(app_.waitForScreen("ContainerNetworkExemptionModeEnabledViewController")) << app_.output();
    EXPECT_TRUE(app_.waitForText("kavloProfileNameLabel", "Sam (8-12)"));
    shot("ContainerNetworkExemptionModeEnabledViewController");
}

TEST_F(NotifierScreenshotsTest, FilteringDisabledPanel) {
    startApp(dict({{"filtering", "1"},
                   {"profile", "Sam"},
                   {"kavlodriverstatus", 7},
                   {"hotspot", "0"},
                   {"parentmodeenabled", "0"}}));
    ASSERT_TRUE(app_.waitForScreen("ContainerFilteringDisabledViewController")) << app_.output();
    EXPECT_TRUE(app_.waitForText("filterStatusLabel", "User Permission Required!"));
    EXPECT_FALSE(app_.visible("kavloProfileNameLabel"));
    EXPECT_EQ(app_.text("reassignChildButton"), "Enable");
    shot("ContainerFilteringDisabledViewController");
}

// No StatusNotifierWatcher on the session bus, an XEmbed system tray on the X display (trayer, in
// the top right corner): the item docks there with its icon, drawn by the tray's own window.
TEST_F(NotifierScreenshotsTest, TheItemDocksInAnXEmbedTray) {
    if (test::findProgram("trayer").empty()) KAVLO_SKIP_MISSING() << "needs trayer (scripts/deps installs it)";
    constexpr int kWidth = 120, kHeight = 28, kScreenWidth = 1280;
    test::ChildProcess tray;
    test::ChildOptions options;
    options.env = {{"DISPLAY", display_.display()}};
    ASSERT_TRUE(tray.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                            std::to_string(kWidth), "--heighttype", "pixel", "--height", std::to_string(kHeight),
                            "--transparent", "false", "--tint", "0xd8d8dc", "--SetDockType", "false"},
                           options))
        << tray.error();
    const auto area = [&] {
        return lock::test::takePicture(display_.display(), kScreenWidth - kWidth, 0, kWidth, kHeight);
    };
    // The empty tray: one colour throughout.
    const auto uniform = [](const lock::test::Picture& p) {
        for (std::size_t i = 3; i < p.rgb.size(); ++i)
            if (p.rgb[i] != p.rgb[i % 3]) return false;
        return true;
    };
    ASSERT_TRUE(test::eventually([&] {
        auto p = area();
        return p && uniform(*p) && p->rgb[0] != 0;
    })) << tray.outputSoFar();

    startApp(dict({{"filtering", "1"},
                   {"profile", "Sam (8-12)"},
                   {"kavlodriverstatus", 0},
                   {"hotspot", "0"},
                   {"parentmodeenabled", "0"}}),
             {});
    // Docked once the tray draws something besides its background (the item waits a minute for a
    // StatusNotifierWatcher before it settles for the XEmbed tray).
    const bool docked = test::eventually(
        [&] {
            auto p = area();
            return p && !uniform(*p);
        },
        std::chrono::seconds(180));
    if (!docked) lock::test::saveScreenPicture(display_.display(), (shots() / "xembed-tray-failed.png").string());
    ASSERT_TRUE(docked) << app_.output() << tray.outputSoFar();
    auto picture = area();
    ASSERT_TRUE(picture);
    // Enlarged four times, for a person to see.
    lock::test::Picture large{kWidth * 4, kHeight * 4, {}};
    for (int y = 0; y < large.height; ++y)
        for (int x = 0; x < large.width; ++x)
            for (int c = 0; c < 3; ++c)
                large.rgb.push_back(picture->rgb[3 * static_cast<std::size_t>((y / 4) * kWidth + x / 4) + c]);
    EXPECT_TRUE(lock::test::savePng(large, (shots() / "xembed-tray.png").string()));
    EXPECT_EQ(app_.command("screen"), "closed");
    tray.sendSignal(SIGTERM);
    tray.wait(std::chrono::seconds(20));
}

TEST(NotifierIconsTest, SheetOfTheEightTrayIcons) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "notifier_icons";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const QStringList& names = apps::trayIconNames();
    ASSERT_EQ(names.size(), 8);
    // Each icon at panel size and enlarged, on a light and on a dark panel.
    const int cell = 128;
    QImage sheet(cell * names.size(), cell * 2, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.fillRect(0, cell, sheet.width(), cell, QColor(40, 40, 46));
    for (int i = 0; i < names.size(); ++i) {
        for (int dark = 0; dark < 2; ++dark) {
            const QColor fg = dark ? QColor(240, 240, 240) : QColor(30, 30, 30);
            const QPixmap small = apps::trayPixmap(names[i], 18, fg);
            const QPixmap large = apps::trayPixmap(names[i], 54, fg);
            ASSERT_FALSE(small.isNull()) << names[i].toStdString();
            ASSERT_FALSE(large.isNull());
            const int x = i * cell;
            const int y = dark * cell;
            p.drawPixmap(x + 8, y + 8, small);
            p.drawPixmap(x + 50, y + 8, large);
            p.setPen(fg);
            QFont f = p.font();
            f.setPixelSize(9);
            p.setFont(f);
            p.drawText(QRect(x, y + 96, cell, 20), Qt::AlignCenter, QString(names[i]).remove(QStringLiteral(".pdf")));
        }
    }
    p.end();
    const fs::path file = shots() / "tray-icons.png";
    ASSERT_TRUE(sheet.save(QString::fromStdString(file.string())));
    EXPECT_TRUE(apps::trayPixmap(QStringLiteral("nothing.pdf"), 18, Qt::black).isNull());
}

}  // namespace
