// The two tile strips as widgets, drawn on a private X display: where the tiles and arrows go,
// the selection and highlight looks, paging, and the child pictures: a file at once, a download
// behind the placeholder that is decoded before it is kept, refused addresses and bodies, and an
// identifier unfit for a file name. Pictures of both strips with every badge variant go to
// screenshots/strips/ in the build tree for a person to look at.

#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtGui/QEnterEvent>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <filesystem>
#include <memory>

#include "apps/common/qt/Thumbnails.h"
#include "apps/common/qt/TileStrips.h"
#include "apps/common/tests/support/AppDriver.h"
#include "tests/standins/HttpStandin.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::apps;
namespace fs = std::filesystem;

// Qt's X11 platform opens the session's accessibility bus through libdbus, which keeps a
// buffer to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

bool gDisplay = false;

// Xvfb when there is one (the pictures need it), else the offscreen platform.
class StripsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (display_.start()) {
            qputenv("DISPLAY", display_.display().c_str());
            qputenv("QT_QPA_PLATFORM", "xcb");
            gDisplay = true;
        } else {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    qttest::XvfbDisplay display_;
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new StripsEnvironment());

bool spin(const std::function<bool()>& condition) {
    return test::eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    });
}

fs::path shots() { return kavlo::test::screenshotFolder("strips"); }

ui::KavloProfilePtr child(std::string id, std::string name, std::optional<std::string> url = {}) {
    auto p = std::make_shared<ui::KavloProfile>();
    p->identifier = std::move(id);
    p->name = std::move(name);
    p->thumbnailURL = std::move(url);
    return p;
}

ui::SystemUser account(std::string name, int type, ui::KavloProfilePtr profile = nullptr) {
    ui::SystemUser u;
    u.name = std::move(name);
    u.type = type;
    u.admin = type == 0;
    u.uid = "1000";
    u.uuid = "UUID-" + u.name;
    u.kavloProfile = std::move(profile);
    return u;
}

QByteArray png(QColor colour) {
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

template <class T>
T* child(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

QString description(QWidget* root, const QString& name) {
    QWidget* w = root->findChild<QWidget*>(name);
    return w ? w->accessibleDescription() : QStringLiteral("(missing)");
}

class StripsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<standin::HttpStandin>(
            standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key")));
        server_->get("/pic/*", [](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/pic/notanimage.png") return res.set_content("<html>no</html>", "image/png");
            const QByteArray bytes = png(req.path == "/pic/red.png" ? QColor(220, 60, 60) : QColor(60, 160, 90));
            res.set_content(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), "image/png");
        });
        server_->get("/slow.png", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            res.set_content("x", "image/png");
        });
        ASSERT_TRUE(server_->start());
        fs::create_directories(root_.path() / "service");
        ThumbnailLoader::Options o;
        o.serviceFolder = QString::fromStdString((root_.path() / "service").string());
        o.cacheFolder = QString::fromStdString((root_.path() / "cache").string());
        o.caFile = QString::fromStdString(test::pkiFile("ca.pem"));
        o.maxBytes = 64 * 1024;
        ThumbnailLoader::configure(o);
        // The loader of the program is made once; each test's folders are given through the same
        // options object (the first test makes it).
        ASSERT_EQ(ThumbnailLoader::instance().options().cacheFolder.isEmpty(), false);
        window_ = std::make_unique<QWidget>();
        window_->resize(760, 260);
        window_->setStyleSheet(QStringLiteral("background:white;"));
        auto* column = new QVBoxLayout(window_.get());
        column->setContentsMargins(20, 20, 20, 20);
        holder_ = column;
    }
    void TearDown() override {
        window_.reset();
        server_->stop();
    }
    void shot(const std::string& name) {
        if (!gDisplay) return;
        window_->repaint();
        QCoreApplication::processEvents();
        const fs::path file = shots() / (name + ".png");
        EXPECT_TRUE(window_->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
    }
    std::string url(const std::string& path) const { return server_->url(path); }

    test::TempRoot root_;
    std::unique_ptr<standin::HttpStandin> server_;
    std::unique_ptr<QWidget> window_;
    QVBoxLayout* holder_ = nullptr;
};

// The loader is one for the program: every test uses the folders of the first.
fs::path cacheFolder() { return ThumbnailLoader::instance().options().cacheFolder.toStdString(); }
fs::path serviceFolder() { return ThumbnailLoader::instance().options().serviceFolder.toStdString(); }

TEST_F(StripsTest, AccountStripWithEveryBadgeVariant) {
    if (!gDisplay) KAVLO_SKIP_MISSING() << "no X display for the pictures";
    // A picture on disk, one to fetch, one that is not an image, initials of several kinds.
    fs::create_directories(serviceFolder());
    QImage blue(40, 40, QImage::Format_ARGB32);
    blue.fill(QColor(50, 110, 230));
    blue.save(QString::fromStdString((serviceFolder() / "kid-disk.png").string()), "PNG");
    std::vector<ui::SystemUser> users{
        account("Pat Parent", 0),
        account("Ada", 1, child("kid-disk", "ada lovelace")),
        account("Bob", 1, child("kid-net", "bob", url("/pic/green.png"))),
        account("Cleo", 2, child("kid-cleo", "emma", std::nullopt)),
        account("Dmitri", 1, child("kid-cyr", "\u0436\u0435\u043d\u044f")),
        account("Eve with a very long account name indeed", 7, child("kid-bad", "Jo", url("/pic/notanimage.png"))),
    };
    auto* strip = new AccountTileStrip(AccountStripOptions::home(), window_.get());
    holder_->addWidget(strip);
    window_->resize(1040, 260);
    window_->show();
    strip->setAccounts(users);
    ASSERT_TRUE(spin([&] { return strip->userScrollView()->viewport()->width() > 900; }));
    EXPECT_EQ(description(strip, "profileBadge1"), "picture");
    EXPECT_EQ(child<QLabel>(strip, "initialsLabel3")->text(), "E M M");
    EXPECT_EQ(child<QLabel>(strip, "initialsLabel4")->text(), "\u0416 \u0415 \u041d");
    EXPECT_EQ(child<QLabel>(strip, "profileNameLabel1")->text(), "Ada Lovelace");
    EXPECT_EQ(child<QLabel>(strip, "typeLabel0")->text(), "Administrator");
    EXPECT_EQ(child<QLabel>(strip, "typeLabel3")->text(), "Guest");
    EXPECT_EQ(child<QLabel>(strip, "typeLabel5")->text(), "");
    ASSERT_TRUE(child<QLabel>(strip, "filteringDisabledLabel0"));
    EXPECT_FALSE(child<QLabel>(strip, "filteringDisabledLabel1"));
    // The fetched picture replaces the placeholder; the body that is no image leaves it.
    ASSERT_TRUE(spin([&] { return description(strip, "profileBadge2") == "picture"; }));
    EXPECT_TRUE(fs::exists(cacheFolder() / "kid-net.png"));
    EXPECT_EQ(users[2].kavloProfile->thumbnail, (cacheFolder() / "kid-net.png").string());
    ASSERT_TRUE(spin([&] { return server_->requestCount() >= 2; }));
    ASSERT_TRUE(spin([] { return ThumbnailLoader::instance().pending() == 0; }));
    EXPECT_EQ(description(strip, "profileBadge5"), "placeholder");
    EXPECT_FALSE(fs::exists(cacheFolder() / "kid-bad.png"));
    // Hover rings the card on the home screen.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(child<QWidget>(strip, "accountTile1"), &enter);
    shot("AccountStrip-home");

    // The reassign strip's coloured badges, selection ring and the disable screen's ticks.
    const std::string colours = R"J({"bg_color":"rgb(10, 120, 90)","text_color":"rgb(255, 255, 255)"})J";
    std::vector<ui::SystemUser> reassign{
        account("Pat Parent", 0),
        account("Ada", 1, child("k1", "anna maria smith", colours)),
        account("Bob", 1, child("k2", "Emma", R"J({"bg_color":"rgb(200, 90, 30)"})J")),
        account("Cleo", 2, child("k3", "E", "")),
        account("Dan", 1, child("k4", "Zed", "plain text")),
    };
    auto* second = new AccountTileStrip(AccountStripOptions::reassignAccount(), window_.get());
    holder_->insertWidget(0, second);
    strip->hide();
    second->setAccounts(reassign, 1);
    EXPECT_EQ(child<QLabel>(second, "initialsLabel1")->text(), "A S");
    EXPECT_EQ(child<QLabel>(second, "initialsLabel2")->text(), "E M");
    EXPECT_EQ(description(second, "profileBadge3"), "placeholder");
    EXPECT_EQ(description(second, "profileBadge4"), "empty");
    EXPECT_EQ(description(second, "accountCard1"), "selected");
    EXPECT_EQ(child<QLabel>(second, "accountNameLabel0")->text(), "Pat Parent");
    shot("AccountStrip-reassign");

    auto* third = new AccountTileStrip(AccountStripOptions::disable(), window_.get());
    holder_->insertWidget(0, third);
    second->hide();
    third->setAccounts(reassign);
    third->setTicked(2, true);
    EXPECT_FALSE(child<QLabel>(third, "tick0")->isVisible());
    EXPECT_EQ(description(third, "tick2"), "selected");
    EXPECT_EQ(description(third, "tick1"), "normal");
    shot("AccountStrip-disable");
}

TEST_F(StripsTest, WizardStripGeometryRingAndPaging) {
    auto* strip = new AccountTileStrip(AccountStripOptions::wizard(), window_.get());
    holder_->addWidget(strip);
    window_->show();
    std::vector<ui::SystemUser> users;
    for (int i = 0; i < 8; ++i) users.push_back(account("User " + std::to_string(i), i == 0 ? 0 : 1));
    strip->setAccounts(users, 2);
    const int viewport = strip->userScrollView()->viewport()->width();
    ASSERT_GT(viewport, 156 * 3);
    EXPECT_EQ(strip->userScrollView()->widget()->width(), 8 * 156);
    EXPECT_EQ(child<QWidget>(strip, "accountTile1")->x(), 156);
    EXPECT_EQ(child<QWidget>(strip, "accountCard0")->width(), 136);
    EXPECT_EQ(description(strip, "accountCard2"), "selected");
    EXPECT_FALSE(strip->leftScrollButton()->isVisible());
    EXPECT_TRUE(strip->rightScrollButton()->isVisible());
    strip->setSelected(8);  // past the last: none ringed
    EXPECT_EQ(description(strip, "accountCard2"), "");
    shot("AccountStrip-wizard");

    // Two tiles a press, and the arrows follow the target.
    strip->rightScrollButton()->click();
    EXPECT_EQ(strip->scrollTarget(), 2 * 156);
    EXPECT_TRUE(strip->leftScrollButton()->isVisible());
    ASSERT_TRUE(spin([&] { return strip->userScrollView()->horizontalScrollBar()->value() == 2 * 156; }));
    int clicked = -1;
    strip->onTileClicked = [&](int i) { clicked = i; };
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), QPointF(20, 20), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 20), QPointF(20, 20), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(child<QWidget>(strip, "accountTile5"), &press);
    QCoreApplication::sendEvent(child<QWidget>(strip, "accountTile5"), &release);
    EXPECT_EQ(clicked, 5);
    strip->leftScrollButton()->click();
    EXPECT_EQ(strip->scrollTarget(), 0);
    EXPECT_FALSE(strip->leftScrollButton()->isVisible());

    // Few tiles are centred and show no arrow.
    strip->setAccounts({users[0], users[1]}, 0);
    EXPECT_EQ(child<QWidget>(strip, "accountTile0")->x(), (viewport - 2 * 156) / 2);
    EXPECT_FALSE(strip->rightScrollButton()->isVisible());
}

TEST_F(StripsTest, ProfileStripHighlightInitialsAndPictures) {
    fs::create_directories(cacheFolder());
    std::vector<ui::KavloProfilePtr> profiles{
        child("p1", "emma"),
        child("p2", "Bob"),
        child("p3", "Al", url("/pic/red.png")),
        child("a/b", "Slash", url("/pic/green.png")),  // shown, never stored
        child("p5", ""),
        child("p6", "Late", url("/slow.png")),
    };
    auto* strip = new ProfileTileStrip(true, window_.get());
    holder_->addWidget(strip);
    window_->resize(1000, 260);
    window_->show();
    strip->setProfiles(profiles, 0);
    EXPECT_EQ(child<QLabel>(strip, "initialsLabel0")->text(), "E M M");
    EXPECT_EQ(child<QLabel>(strip, "initialsLabel1")->text(), "B");
    EXPECT_EQ(child<QLabel>(strip, "initialsLabel4")->text(), "");
    EXPECT_EQ(description(strip, "profileTile0"), "highlighted");
    EXPECT_EQ(description(strip, "profileAvatar2"), "placeholder");
    ASSERT_TRUE(spin([&] {
        return description(strip, "profileAvatar2") == "picture" && description(strip, "profileAvatar3") == "picture";
    }));
    EXPECT_TRUE(fs::exists(cacheFolder() / "p3.png"));
    EXPECT_FALSE(profiles[3]->thumbnail);
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheFolder()), fs::directory_iterator()), 1);
    strip->setHighlighted(2);
    EXPECT_EQ(description(strip, "profileTile0"), "");
    EXPECT_EQ(description(strip, "profileTile2"), "highlighted");
    EXPECT_EQ(child<QLabel>(strip, "profileTileName0")->text(), "Emma");
    shot("ProfileStrip");

    // A screen gone before its picture comes: nothing is touched.
    strip->setProfiles({child("p7", "Gone", url("/slow.png"))}, 0);
    delete strip;
    ASSERT_TRUE(spin([] { return ThumbnailLoader::instance().pending() == 0; }));
    // A second build uses the kept file at once.
    auto* again = new ProfileTileStrip(false, window_.get());
    holder_->addWidget(again);
    again->setProfiles({child("p3", "Al", url("/pic/red.png"))}, 0);
    EXPECT_EQ(description(again, "profileAvatar0"), "picture");
    EXPECT_EQ(again->findChild<QWidget*>("profileTile0")->x(), 0);  // not centred here
}

TEST_F(StripsTest, PictureAddressesThatAreNotFetched) {
    ThumbnailLoader& loader = ThumbnailLoader::instance();
    QObject receiver;
    struct Row {
        std::string id, url;
    };
    // Plain http, another scheme, a body past the size cap.
    server_->largeBody("/big.png", 200 * 1024);
    standin::HttpStandin plain(standin::HttpStandin::plain());
    plain.get("/pic.png", [](const httplib::Request&, httplib::Response& res) {
        const QByteArray bytes = png(Qt::red);
        res.set_content(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), "image/png");
    });
    ASSERT_TRUE(plain.start());
    server_->redirect("/to-plain.png", plain.url("/pic.png"));
    const Row rows[] = {{"h1", plain.url("/pic.png")},
                        {"h2", "file:///etc/passwd"},
                        {"h3", url("/big.png")},
                        {"h4", url("/to-plain.png")}};
    int answered = 0;
    for (const Row& r : rows) {
        loader.fetch(child(r.id, r.id), r.url, &receiver, [&](const QImage& image) {
            EXPECT_TRUE(image.isNull()) << r.url;
            ++answered;
        });
    }
    ASSERT_TRUE(spin([&] { return answered == 4; }));
    EXPECT_EQ(plain.requestCount(), 0u);
    for (const Row& r : rows) EXPECT_FALSE(fs::exists(cacheFolder() / (r.id + ".png"))) << r.id;
}

}  // namespace
