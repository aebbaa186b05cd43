// The older application's account strip, child-profile chooser and settings page as widgets on a
// private X display, with fixture accounts and profiles and a scripted control port: a tile click
// opens the chooser over the faded strip, SAVE sends the map and brings the strip back, a mapped
// account missing from the computer shows why nothing was sent; the chooser's avatars of every
// kind (bytes, a download from a stand-in server, initials, placeholder, an address never
// fetched); the settings switches and the uninstall area. Pictures of each go to
// screenshots/KavloSorvel-For-Mac/ in the build tree for a person to look at.

#include <gtest/gtest.h>

#include <QtCore/QPropertyAnimation>
#include <QtWidgets/QGraphicsEffect>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QEnterEvent>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <memory>

#include "apps/common/qt/Thumbnails.h"
#include "apps/common/tests/support/AppDriver.h"
#include "apps/control-sorvel/MappingScreen.h"
#include "apps/control-sorvel/MappingStrip.h"
#include "apps/control-sorvel/ProfileChooserView.h"
#include "apps/control-sorvel/SettingsPageView.h"
#include "apps/control-sorvel/tests/SorvelFakes.h"
#include "platform/accounts/LocalAccounts.h"
#include "tests/standins/HttpStandin.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::sorvel;
using kavlo::sorvel::test::FakeCommands;
namespace fs = std::filesystem;

// Qt's X11 platform opens the session's accessibility bus through libdbus, which keeps a
// buffer to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

bool gDisplay = false;
std::string gDisplayError;
constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

// Xvfb for the pictures; without it the application object still comes up (offscreen) so that
// each test can say what it lacks.
class ScreensEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (display_.start()) {
            qputenv("DISPLAY", display_.display().c_str());
            qputenv("QT_QPA_PLATFORM", "xcb");
            gDisplay = true;
        } else {
            gDisplayError = display_.error();
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    apps::qttest::XvfbDisplay display_;
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScreensEnvironment());

bool spin(const std::function<bool()>& condition) {
    return kavlo::test::eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    });
}

fs::path shots() { return kavlo::test::screenshotFolder("KavloSorvel-For-Mac"); }

QByteArray png(QColor colour) {
    QImage image(60, 60, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

ui::KavloProfilePtr child(std::string id, std::string name, std::int64_t age, std::string level) {
    auto p = std::make_shared<ui::KavloProfile>();
    p->identifier = std::move(id);
    p->name = std::move(name);
    p->age = Value(age);
    p->filteringLevel = std::move(level);
    return p;
}

template <class T = QWidget>
T* find(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

void click(QWidget* w) {
    const QPointF at(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
}

class SorvelScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gDisplay) KAVLO_SKIP_MISSING() << gDisplayError;
        write("passwd",
              "ada:x:1000:1000:Ada Lovelace:/home/ada:/bin/bash\n"
              "kim:x:1001:1001:Kim:/home/kim:/bin/bash\n"
              "lee:x:1002:1002:Lee Jordan-Whitfield:/home/lee:/bin/bash\n"
              "mo:x:1003:1003:Mo:/home/mo:/bin/bash\n"
              "gus:x:1004:1004:Guest:/home/gus:/bin/bash\n");
        write("group", "sudo:x:27:ada\n_guest:x:900:gus\n");
        write("login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        write("machine-id", std::string(kMachine) + "\n");
        fs::create_directories(root_.path() / "icons");
        {
            const QByteArray bytes = png(QColor(240, 170, 60));
            std::ofstream(root_.path() / "icons" / "kim", std::ios::binary)
                .write(bytes.constData(), static_cast<std::streamsize>(bytes.size()));
        }
        LocalAccountsSources s;
        s.passwdFile = (root_.path() / "passwd").string();
        s.groupFile = (root_.path() / "group").string();
        s.loginDefs = (root_.path() / "login.defs").string();
        s.machineIdFile = (root_.path() / "machine-id").string();
        s.iconDirectory = (root_.path() / "icons").string();
        s.adminGroup = "sudo";
        accounts_ = std::make_shared<LocalAccounts>(s);

        server_ = std::make_unique<standin::HttpStandin>(
            standin::HttpStandin::https(kavlo::test::pkiFile("server-chain.pem"), kavlo::test::pkiFile("server.key")));
        server_->get("/pic/*", [](const httplib::Request&, httplib::Response& res) {
            const QByteArray bytes = png(QColor(120, 90, 200));
            res.set_content(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), "image/png");
        });
        ASSERT_TRUE(server_->start());
        apps::ThumbnailLoader::Options o;
        o.serviceFolder = QString::fromStdString((root_.path() / "service").string());
        o.cacheFolder = QString::fromStdString((root_.path() / "cache").string());
        o.caFile = QString::fromStdString(kavlo::test::pkiFile("ca.pem"));
        apps::ThumbnailLoader::configure(o);

        const QByteArray bytes = png(QColor(60, 170, 120));
        auto withBytes = child("p-ana", "Ana", 9, "strict");
        withBytes->thumbnail = std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        auto initials = child("p-ben", "ben oliver", 12, "moderate");
        initials->thumbnailURL = R"j({"bg_color":"rgb(255, 128, 0)","text_color":"rgb(255,255,255)"})j";
        auto plain = child("p-cy", "Cy", 6, "strict");
        auto download = child("p-dee", "Dee", 14, "light");
        download->thumbnailURL = server_->url("/pic/dee.png");
        auto ftp = child("p-eve", "Eve", 15, "light");
        ftp->thumbnailURL = "ftp://127.0.0.1/eve.png";
        profiles_ = {withBytes, initials, plain, download, ftp};

        window_ = std::make_unique<QWidget>();
        window_->resize(680, 430);
        window_->setObjectName(QStringLiteral("window"));
        window_->setStyleSheet(QStringLiteral("#window{background:white;}"));
        holder_ = new QVBoxLayout(window_.get());
        holder_->setContentsMargins(0, 0, 0, 0);
    }
    void TearDown() override {
        window_.reset();
        if (server_) server_->stop();
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(root_.path() / name) << text; }
    std::string uuidOf(std::int64_t uid, const char* name) { return LocalAccounts::accountUUID(kMachine, uid, name); }
    ui::KavloProfileUIDPtr entry(const ui::KavloProfilePtr& p) {
        auto e = std::make_shared<ui::KavloProfileUID>();
        e->kavloProfile = p;
        return e;
    }
    void shot(const std::string& name) {
        window_->repaint();
        QCoreApplication::processEvents();
        const fs::path file = shots() / (name + ".png");
        EXPECT_TRUE(window_->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
    }
    MappingScreen* mappingScreen(ui::KavloMapping mapping) {
        auto presenter = MappingPresenter::create({commands_, accounts_}, profiles_, std::move(mapping));
        presenter->loadSystemUserInfo();
        auto* screen = new MappingScreen(presenter, window_.get());
        holder_->addWidget(screen);
        screen->onHeaderChanged = [this](const HeaderRow& h) { headers_.push_back(h); };
        window_->show();
        EXPECT_TRUE(spin([&] { return screen->isVisible() && screen->strip()->tile(0); }));
        return screen;
    }

    kavlo::test::TempRoot root_;
    std::shared_ptr<LocalAccounts> accounts_;
    std::shared_ptr<FakeCommands> commands_ = std::make_shared<FakeCommands>();
    std::unique_ptr<standin::HttpStandin> server_;
    std::vector<ui::KavloProfilePtr> profiles_;
    std::unique_ptr<QWidget> window_;
    QVBoxLayout* holder_ = nullptr;
    std::vector<HeaderRow> headers_;
};

TEST_F(SorvelScreensTest, StripArrowsChooserSaveAndBack) {
    auto* screen =
        mappingScreen({{uuidOf(1001, "kim"), entry(profiles_[1])}, {uuidOf(1002, "lee"), entry(profiles_[0])}});
    UserSelectViewController* strip = screen->strip();
    EXPECT_EQ(find<QLabel>(strip, "typeLabel0")->text(), "Administrator");
    EXPECT_EQ(find<QLabel>(strip, "typeLabel4")->text(), "Guest");
    EXPECT_EQ(find<QLabel>(strip, "profileNameLabel1")->text(), "ben oliver");
    EXPECT_FALSE(find(strip, "profileNameLabel0"));
    EXPECT_FALSE(find(strip, "filterIcon0"));
    // Five tiles do not fit: only the right arrow at first.
    EXPECT_FALSE(strip->leftScrollButton()->isVisible());
    EXPECT_TRUE(strip->rightScrollButton()->isVisible());
    shot("UserSelectViewController");
    // The picture's ring follows the mouse.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(strip->tile(2), &enter);
    EXPECT_EQ(find(strip, "accountPicture2")->accessibleDescription(), "hover");
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(strip->tile(2), &leave);
    EXPECT_EQ(find(strip, "accountPicture2")->accessibleDescription(), "resting");

    strip->rightScrollButton()->click();
    ASSERT_TRUE(spin([&] { return strip->userScrollView()->horizontalScrollBar()->value() == 384; }));
    EXPECT_TRUE(strip->leftScrollButton()->isVisible());
    shot("UserSelectViewController-scrolled");

    // Kim's tile: the chooser opens with Ben (her profile) selected.
    click(strip->tile(1));
    ASSERT_TRUE(spin([&] { return screen->chooser() && screen->chooser()->settled(); }));
    KavloProfileSelectViewController* chooser = screen->chooser();
    ASSERT_FALSE(headers_.empty());
    EXPECT_EQ(headers_.back().title, "Enable kavlo web filter");
    EXPECT_FALSE(strip->isVisible());
    EXPECT_EQ(find(chooser, "radio1")->accessibleDescription(), "selected");
    EXPECT_EQ(find(chooser, "profileAvatar0")->accessibleDescription(), "picture");
    EXPECT_EQ(find(chooser, "profileAvatar1")->accessibleDescription(), "initials");
    EXPECT_EQ(find<QLabel>(chooser, "initialsLabel1")->text(), "B O");
    EXPECT_EQ(find(chooser, "profileAvatar2")->accessibleDescription(), "placeholder");
    EXPECT_EQ(find(chooser, "profileAvatar4")->accessibleDescription(), "placeholder");
    EXPECT_EQ(find<QLabel>(chooser, "profileAge0")->text(), "9 years");
    EXPECT_EQ(find<QLabel>(chooser, "profileLevel1")->text(), "Moderate");
    // The address is fetched and its picture takes the placeholder's place; ftp is never asked.
    ASSERT_TRUE(spin([&] { return find(chooser, "profileAvatar3")->accessibleDescription() == "picture"; }));
    for (const auto& r : server_->requests()) EXPECT_EQ(r.path, "/pic/dee.png");
    EXPECT_EQ(server_->requestCount(), 1u);
    EXPECT_FALSE(chooser->saveButton()->isEnabled());
    // The account's tile has come to rest at its place.
    EXPECT_EQ(find(chooser, "accountTile1")->geometry(), find(chooser, "referenceProfileView")->geometry());
    shot("KavloProfileSelectViewController");

    click(chooser->row(3));
    EXPECT_TRUE(chooser->saveButton()->isEnabled());
    EXPECT_EQ(find(chooser, "radio3")->accessibleDescription(), "selected");
    EXPECT_EQ(find(chooser, "radio1")->accessibleDescription(), "normal");
    shot("KavloProfileSelectViewController-changed");
    chooser->saveButton()->click();
    ASSERT_EQ(commands_->sent.size(), 1u);
    EXPECT_EQ(commands_->sent[0].mapping.at(uuidOf(1001, "kim"))->kavloProfile->identifier, "p-dee");
    EXPECT_EQ(commands_->sent[0].mapping.at(uuidOf(1001, "kim"))->uid, "1001");
    EXPECT_EQ(commands_->sent[0].mapping.at(uuidOf(1002, "lee"))->uid, "1002");
    EXPECT_TRUE(screen->chooser());  // until the service answers
    commands_->answer(0);
    ASSERT_TRUE(spin([&] { return !screen->chooser() && strip->isVisible(); }));
    EXPECT_EQ(find<QLabel>(strip, "profileNameLabel1")->text(), "Dee");
    // Back where it stood when the tile was clicked.
    EXPECT_EQ(strip->userScrollView()->horizontalScrollBar()->value(), 384);
    EXPECT_EQ(headers_.back().title, "Select a user");

    // Faded out under the settings page, the strip takes no click.
    screen->fadeOut();
    ASSERT_TRUE(spin([&] { return !strip->isVisible(); }));
    click(strip->tile(0));
    EXPECT_FALSE(screen->chooser());
    screen->showAgain();
    ASSERT_TRUE(spin([&] { return strip->isVisible() && strip->live(); }));

    // The back button cancels an open chooser; nothing is sent.
    click(strip->tile(3));
    ASSERT_TRUE(spin([&] { return screen->chooser() != nullptr; }));
    // The picture fetched before is kept for the profile: shown at once, not fetched again.
    EXPECT_EQ(find(screen->chooser(), "profileAvatar3")->accessibleDescription(), "picture");
    EXPECT_EQ(server_->requestCount(), 1u);
    EXPECT_TRUE(screen->backPressed());
    ASSERT_TRUE(spin([&] { return !screen->chooser() && strip->isVisible(); }));
    EXPECT_EQ(commands_->sent.size(), 1u);

    // Cancelled at once, while the strip is still fading out: once no fade runs, the strip is
    // shown whole (the fade-out does not carry on to its end).
    click(strip->tile(2));
    ASSERT_TRUE(screen->chooser() != nullptr);
    EXPECT_TRUE(screen->backPressed());
    ASSERT_TRUE(spin([&] {
        for (auto* a : strip->findChildren<QPropertyAnimation*>()) {
            if (a->state() == QAbstractAnimation::Running) return false;
        }
        return true;
    }));
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(strip->graphicsEffect());
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->opacity(), 1.0);
    EXPECT_TRUE(strip->isVisible());
}

TEST_F(SorvelScreensTest, AMissingMappedAccountIsSaidAndTheConnectionGoneEndsTheSession) {
    auto* screen =
        mappingScreen({{uuidOf(1002, "lee"), entry(profiles_[0])}, {uuidOf(1100, "gone"), entry(profiles_[2])}});
    click(screen->strip()->tile(1));
    ASSERT_TRUE(spin([&] { return screen->chooser() && screen->chooser()->settled(); }));
    click(screen->chooser()->row(4));
    screen->chooser()->saveButton()->click();
    EXPECT_TRUE(commands_->sent.empty());
    ASSERT_TRUE(spin([&] { return !screen->chooser(); }));
    auto* message = find<QLabel>(screen, "mappingMessageLabel");
    ASSERT_TRUE(message->isVisible());
    EXPECT_NE(message->text().indexOf(QStringLiteral("Cy")), -1) << message->text().toStdString();
    EXPECT_FALSE(find(screen->strip(), "profileNameLabel1"));  // Kim's choice not kept
    shot("UserSelectViewController-notSaved");

    // Without the account that blocked it, a save whose connection is gone ends the session.
    auto* again = mappingScreen({});
    int expired = 0;
    again->onSessionExpired = [&] { ++expired; };
    commands_->autoAnswer = OptError(ui::uiError(ui::uierror::kConnectionClosed));
    click(again->strip()->tile(2));
    ASSERT_TRUE(spin([&] { return again->chooser() != nullptr; }));
    click(again->chooser()->row(0));
    again->chooser()->saveButton()->click();
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(headers_.back().logoShown, true);
}

TEST_F(SorvelScreensTest, SettingsSwitchesAndUninstall) {
    SwitchStates initial{};
    initial[static_cast<std::size_t>(SorvelSwitch::notifier)] = true;
    initial[static_cast<std::size_t>(SorvelSwitch::downloadUpdates)] = true;
    initial[static_cast<std::size_t>(SorvelSwitch::staging)] = true;
    auto presenter = SettingsPagePresenter::create(commands_, initial);
    int requested = 0;
    presenter->onUninstallRequested = [&] { ++requested; };
    auto* page = new SettingsViewController(presenter, window_.get());
    holder_->addWidget(page);
    window_->show();
    ASSERT_TRUE(spin([&] { return page->isVisible(); }));
    EXPECT_EQ(find(page, "notifierSwitch")->accessibleDescription(), "on");
    EXPECT_EQ(find(page, "checkUpdateSwitch")->accessibleDescription(), "off");
    EXPECT_FALSE(find(page, "useStagingSwitch")->isVisible());
    EXPECT_FALSE(find(page, "useStagingLabel")->isVisible());
    EXPECT_FALSE(find(page, "uninstallStatusLabel")->isVisible());
    shot("SettingsViewController");

    // A refused switch turns back.
    find<QPushButton>(page, "checkUpdateSwitch")->click();
    EXPECT_EQ(find(page, "checkUpdateSwitch")->accessibleDescription(), "on");
    commands_->answer(0, Error("Kavlo", 202));
    EXPECT_EQ(find(page, "checkUpdateSwitch")->accessibleDescription(), "off");

    find<QPushButton>(page, "uninstallButton")->click();
    EXPECT_TRUE(find(page, "uninstallYes")->isVisible());
    EXPECT_EQ(find<QLabel>(page, "uninstallStatusLabel")->text(),
              "Are you sure you want to remove Kavlo from this computer?");
    EXPECT_FALSE(find(page, "uninstallButton")->isVisible());
    shot("SettingsViewController-confirm");
    find<QPushButton>(page, "uninstallYes")->click();
    EXPECT_EQ(requested, 1);
    presenter->uninstallStarted();
    presenter->uninstallProgress(2);
    auto* bar = find<QProgressBar>(page, "uninstallProgress");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->value(), 50);
    EXPECT_EQ(find<QLabel>(page, "uninstallStatusLabel")->text(), "Uninstalling Kavlo");
    shot("SettingsViewController-uninstalling");
    presenter->uninstallFailed();
    EXPECT_EQ(find<QPushButton>(page, "uninstallOk")->text(), "Ok");
    EXPECT_FALSE(bar->isVisible());
    shot("SettingsViewController-failed");
    find<QPushButton>(page, "uninstallOk")->click();
    EXPECT_TRUE(find(page, "uninstallButton")->isVisible());
    find<QPushButton>(page, "uninstallButton")->click();
    find<QPushButton>(page, "uninstallYes")->click();
    presenter->uninstallStarted();
    presenter->uninstallDone();
    EXPECT_EQ(find<QPushButton>(page, "uninstallOk")->text(), "Close");
    EXPECT_EQ(find<QLabel>(page, "uninstallStatusLabel")->text(), "Uninstall Complete!");
    shot("SettingsViewController-done");
}

}  // namespace
