// The older notifier's popover widgets without a display: a row tints mint under the mouse and
// white when it leaves (the about row too, after a render tinted it), the once-a-second refresh
// keeps the hover's tint and moves the relative times on, a button fires on release wherever
// the mouse is released, and the clicks reach the delegate as the actions they stand for.

#include <gtest/gtest.h>

#include <QtGui/QEnterEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>

#include "apps/common/tests/support/QtTestApp.h"
#include "apps/notifier-sorvel/KavloStatusViewController.h"

KAVLO_QT_TEST_APPLICATION(QApplication);

using namespace kavlo::sorvel;

namespace {

constexpr double kNow = 800000000;

KavloStatusViewInfo info(bool updateAvailable) {
    KavloStatusViewInfo i;
    i.filteringStatus = "Filtering Enabled";
    i.filteringProfile = "Sam";
    i.showEnabled = true;
    i.lastSyncStatus = "Successfully synced";
    i.lastSyncTime = kNow - 50;
    i.packageVersion = "Version: 3.1";
    i.updateAvailabilityStatus = updateAvailable ? "3.2 (320) available" : "Up to date";
    i.showDownloadButton = updateAvailable;
    i.updatePath = "/Library/Kavlo/Updates/kavlo-3.2.pkg";
    return i;
}

void enter(QWidget* w) {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

void click(QWidget* w, QPointF press, QPointF release) {
    QMouseEvent down(QEvent::MouseButtonPress, press, w->mapToGlobal(press), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(w, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, release, w->mapToGlobal(release), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
    QApplication::sendEvent(w, &up);
}

struct Popover {
    std::vector<std::pair<ButtonAction, std::string>> pressed;
    double now = kNow;
    KavloStatusViewController view{
        QStringLiteral("Pat"),
        [this](ButtonAction a, const KavloStatusViewInfo& i) { pressed.emplace_back(a, i.updatePath); }, true};
    Popover() {
        view.setNow([this] { return now; });
    }
    template <class T>
    T* find(const char* name) {
        return view.findChild<T*>(QString::fromLatin1(name));
    }
    std::string text(const char* name) { return find<QLabel>(name)->text().toStdString(); }
};

TEST(SorvelPopoverWidgets, RowsTintUnderTheMouseAndTheAboutRowFollowsTheUpdate) {
    Popover p;
    p.view.updateStatusViewWithStatusInfo(info(true));
    auto* about = p.find<KavloHoverView>("aboutBgView");
    auto* sync = p.find<KavloHoverView>("accountBgView");
    ASSERT_TRUE(about && sync);
    // An update is available: the full render tints the about row mint.
    EXPECT_EQ(about->background(), kMint);
    EXPECT_EQ(sync->background(), QColor(Qt::white));
    enter(sync);
    EXPECT_EQ(sync->background(), kMint);
    leave(sync);
    EXPECT_EQ(sync->background(), QColor(Qt::white));
    // Leaving the mint about row makes it white, and the refresh keeps it so.
    enter(about);
    leave(about);
    EXPECT_EQ(about->background(), QColor(Qt::white));
    p.now += 20;
    p.view.refresh();
    EXPECT_EQ(about->background(), QColor(Qt::white));
    EXPECT_EQ(p.text("syncTimeLabel"), "1 minute ago");
    // A full render with no update: white.
    enter(about);
    p.view.updateStatusViewWithStatusInfo(info(false));
    EXPECT_EQ(about->background(), QColor(Qt::white));
}

TEST(SorvelPopoverWidgets, AButtonFiresOnReleaseAndEachClickIsItsAction) {
    Popover p;
    p.view.updateStatusViewWithStatusInfo(info(true));
    auto* update = p.find<KavloButtonView>("checkUpdateButton");
    auto* sync = p.find<KavloButtonView>("syncButton");
    auto* settings = p.find<KavloButtonView>("settingsButton");
    ASSERT_TRUE(update && sync && settings);
    EXPECT_EQ(update->title(), QStringLiteral("Download Now"));
    // Released outside the button: still a click.
    click(update, QPointF(5, 5), QPointF(-200, 300));
    click(sync, QPointF(5, 5), QPointF(5, 5));
    click(settings, QPointF(5, 5), QPointF(5, 5));
    using A = ButtonAction;
    ASSERT_EQ(p.pressed.size(), 3u);
    EXPECT_EQ(p.pressed[0].first, A::download);
    EXPECT_EQ(p.pressed[1].first, A::sync);
    EXPECT_EQ(p.pressed[2].first, A::settings);

    // Downloading: the update button says so and does nothing.
    KavloStatusViewInfo downloading = info(true);
    downloading.showDownloadButton = false;
    downloading.showProgress = true;
    downloading.downloadProgress = 0.3;
    p.view.updateStatusViewWithStatusInfo(downloading);
    EXPECT_EQ(update->title(), QStringLiteral("Downloading"));
    EXPECT_EQ(p.find<VersionIconView>("versionIcon")->progress(), 0.3);
    click(update, QPointF(5, 5), QPointF(5, 5));
    EXPECT_EQ(p.pressed.size(), 3u);

    // Downloaded: install with the record's path; the ring is gone.
    KavloStatusViewInfo downloaded = info(true);
    downloaded.showDownloadButton = false;
    downloaded.showUpdateButton = true;
    p.view.updateStatusViewWithStatusInfo(downloaded);
    EXPECT_FALSE(p.find<VersionIconView>("versionIcon")->progress());
    click(update, QPointF(5, 5), QPointF(5, 5));
    ASSERT_EQ(p.pressed.size(), 4u);
    EXPECT_EQ(p.pressed[3], std::make_pair(A::install, std::string("/Library/Kavlo/Updates/kavlo-3.2.pkg")));

    // A permission to give: "Fix" opens the page.
    KavloStatusViewInfo permission = info(false);
    permission.driverStatus = 7;
    permission.filteringStatus = "User Permission Required!";
    p.view.updateStatusViewWithStatusInfo(permission);
    EXPECT_EQ(settings->title(), QStringLiteral("Fix"));
    click(settings, QPointF(5, 5), QPointF(5, 5));
    ASSERT_EQ(p.pressed.size(), 5u);
    EXPECT_EQ(p.pressed[4].first, A::openSystemPrefs);
}

TEST(SorvelPopoverWidgets, NothingIsRenderedOrSentBeforeTheFirstRecord) {
    Popover p;
    EXPECT_EQ(p.text("filterStatusLabel"), "");
    click(p.find<KavloButtonView>("syncButton"), QPointF(5, 5), QPointF(5, 5));
    EXPECT_TRUE(p.pressed.empty());
    EXPECT_EQ(p.text("userLabel"), "Pat");
}

}  // namespace
