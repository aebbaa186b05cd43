// The test hook: nothing listens without KAVLO_APP_TEST_SOCKET; with it, a 0600 socket answering
// screen, tree, click, type, key and shot over a small window on the offscreen platform, refusing
// a path it did not make and unknown commands.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/common/qt/Fonts.h"
#include "apps/common/qt/TestHook.h"
#include "apps/common/tests/support/QtTestApp.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::apps;
namespace fs = std::filesystem;

KAVLO_QT_TEST_APPLICATION(QApplication);

namespace {

class TestHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window_.get());
        field_ = new QLineEdit(window_.get());
        field_->setObjectName(QStringLiteral("emailTextField"));
        secret_ = new QLineEdit(window_.get());
        secret_->setObjectName(QStringLiteral("passwordTextField"));
        secret_->setEchoMode(QLineEdit::Password);
        button_ = new QPushButton(QStringLiteral("Login"), window_.get());
        button_->setObjectName(QStringLiteral("loginButtonProperty"));
        auto* hidden = new QPushButton(QStringLiteral("Hidden"), window_.get());
        hidden->setObjectName(QStringLiteral("tryAgainButtonProperty"));
        hidden->hide();
        column->addWidget(field_);
        column->addWidget(secret_);
        column->addWidget(button_);
        column->addWidget(hidden);
        QObject::connect(button_, &QPushButton::clicked, [this] { ++clicks_; });
        QObject::connect(field_, &QLineEdit::returnPressed, [this] { ++returns_; });
        window_->resize(300, 200);
        window_->show();
    }

    QString socketPath() const { return QString::fromStdString((root_.path() / "hook.sock").string()); }

    test::TempRoot root_;
    std::unique_ptr<QWidget> window_;
    QLineEdit* field_ = nullptr;
    QLineEdit* secret_ = nullptr;
    QPushButton* button_ = nullptr;
    int clicks_ = 0;
    int returns_ = 0;
};

TEST_F(TestHookTest, InertWithoutTheVariable) {
    qunsetenv(kTestSocketVariable);
    EXPECT_FALSE(TestHook::fromEnvironment(window_.get(), [] { return QStringLiteral("x"); }));
    EXPECT_TRUE(fs::is_empty(root_.path()));
}

TEST_F(TestHookTest, AnOwnerOnlySocketAnsweringTheCommands) {
    qputenv(kTestSocketVariable, socketPath().toLocal8Bit());
    auto hook = TestHook::fromEnvironment(window_.get(), [] { return QStringLiteral("ViewController"); });
    qunsetenv(kTestSocketVariable);
    ASSERT_TRUE(hook);
    struct stat st {};
    ASSERT_EQ(::lstat(socketPath().toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Over the socket itself: a client thread writes, the GUI thread answers.
    std::string reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = socketPath().toStdString();
        std::memcpy(a.sun_path, p.c_str(), p.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string line = "screen\n";
        (void)::write(fd, line.data(), line.size());
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply.find('\n') != std::string::npos) break;
        }
        ::close(fd);
        done = true;
    });
    // The GUI thread serves the hook until the client has its answer (bounded).
    for (int i = 0; i < 10000 && !done; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    client.join();
    EXPECT_EQ(reply, "ViewController\n");

    EXPECT_EQ(hook->answer("type emailTextField parent@example.com"), "ok");
    EXPECT_EQ(field_->text(), QStringLiteral("parent@example.com"));
    EXPECT_EQ(hook->answer("key emailTextField Return"), "ok");
    EXPECT_EQ(returns_, 1);
    EXPECT_EQ(hook->answer("click loginButtonProperty"), "ok");
    EXPECT_EQ(clicks_, 1);
    EXPECT_EQ(hook->answer("type passwordTextField s3cret"), "ok");
    EXPECT_TRUE(hook->answer("click tryAgainButtonProperty").startsWith("error:"));
    EXPECT_TRUE(hook->answer("click nothing").startsWith("error:"));
    EXPECT_TRUE(hook->answer("key emailTextField F13").startsWith("error:"));
    EXPECT_TRUE(hook->answer("reboot").startsWith("error:"));
    // A command of the program's own gets the rest of the line.
    QString seen;
    hook->addCommand(QStringLiteral("nav"), [&seen](const QString& rest) -> QByteArray {
        seen = rest;
        return "ok";
    });
    EXPECT_EQ(hook->answer("nav reassignChildUser"), "ok");
    EXPECT_EQ(seen, QStringLiteral("reassignChildUser"));

    const QJsonObject tree = QJsonDocument::fromJson(hook->answer("tree")).object();
    EXPECT_EQ(tree[QStringLiteral("screen")].toString(), QStringLiteral("ViewController"));
    std::map<QString, QJsonObject> byName;
    for (const auto& w : tree[QStringLiteral("widgets")].toArray())
        byName[w.toObject()[QStringLiteral("name")].toString()] = w.toObject();
    EXPECT_EQ(byName[QStringLiteral("emailTextField")][QStringLiteral("text")].toString(),
              QStringLiteral("parent@example.com"));
    // A masked field's text is not given out.
    EXPECT_EQ(byName[QStringLiteral("passwordTextField")][QStringLiteral("text")].toString(), QString());
    EXPECT_TRUE(byName[QStringLiteral("loginButtonProperty")][QStringLiteral("visible")].toBool());
    EXPECT_FALSE(byName[QStringLiteral("tryAgainButtonProperty")][QStringLiteral("visible")].toBool());

    const QString shot = QString::fromStdString((root_.path() / "shot.png").string());
    EXPECT_EQ(hook->answer(("shot " + shot).toUtf8()), "ok");
    QImage image(shot);
    EXPECT_EQ(image.size(), window_->size() * window_->devicePixelRatioF());
}

// The five Manrope faces the screens use are installed (fonts-manrope), at pixel sizes.
TEST(FontsTest, EveryFaceIsInstalledAndSizedInPixels) {
    for (FontFace face : {FontFace::light, FontFace::regular, FontFace::medium, FontFace::semiBold, FontFace::bold})
        EXPECT_TRUE(hasKavloFace(face)) << static_cast<int>(face);
    const QFont bold = kavloBoldFontForSize6();
    EXPECT_EQ(bold.family(), QStringLiteral("Manrope"));
    EXPECT_EQ(bold.pixelSize(), 6);
    EXPECT_EQ(bold.weight(), QFont::Bold);
    EXPECT_EQ(kavloSemiBoldFontForSize20().pixelSize(), 20);
    EXPECT_EQ(QFontInfo(kavloMediumFontForSize14()).family(), QStringLiteral("Manrope"));
}

TEST_F(TestHookTest, APathHoldingSomethingElseIsLeftAlone) {
    std::ofstream(socketPath().toStdString()) << "not a socket";
    TestHook hook(socketPath(), window_.get(), [] { return QString(); });
    EXPECT_FALSE(hook.listening());
    std::ifstream in(socketPath().toStdString());
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not a socket");
}

}  // namespace
