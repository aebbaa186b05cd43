#include "apps/common/qt/TestHook.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log/Log.h"

namespace kavlo::apps {

namespace {

// A command line longer than this is refused and the client dropped.
constexpr qsizetype kMaxLine = 64 * 1024;

std::optional<int> keyCode(const QString& name) {
    static const std::map<QString, int> keys{
        {QStringLiteral("Return"), Qt::Key_Return},
        {QStringLiteral("Enter"), Qt::Key_Enter},
        {QStringLiteral("Tab"), Qt::Key_Tab},
        {QStringLiteral("Escape"), Qt::Key_Escape},
        {QStringLiteral("Left"), Qt::Key_Left},
        {QStringLiteral("Right"), Qt::Key_Right},
        {QStringLiteral("Up"), Qt::Key_Up},
        {QStringLiteral("Down"), Qt::Key_Down},
        {QStringLiteral("Backspace"), Qt::Key_Backspace},
    };
    auto it = keys.find(name);
    if (it == keys.end()) return std::nullopt;
    return it->second;
}

QString textOf(const QWidget* w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w)) {
        // A masked field's text is not given out.
        return e->echoMode() == QLineEdit::Normal ? e->text() : QString();
    }
    return {};
}

void sendKey(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
}

}  // namespace

struct TestHook::Client {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    QByteArray buffer;
};

std::unique_ptr<TestHook> TestHook::fromEnvironment(QWidget* window, ScreenIdentifier screen) {
    const QByteArray path = qgetenv(kTestSocketVariable);
    if (path.isEmpty()) return nullptr;
    auto hook = std::make_unique<TestHook>(QString::fromLocal8Bit(path), window, std::move(screen));
    if (!hook->listening()) return nullptr;
    return hook;
}

TestHook::TestHook(const QString& path, QWidget* window, ScreenIdentifier screen)
    : path_(path), window_(window), screen_(std::move(screen)) {
    const QByteArray local = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (local.isEmpty() || static_cast<std::size_t>(local.size()) >= sizeof address.sun_path) {
        log::error("test hook: unusable socket path");
        return;
    }
    std::memcpy(address.sun_path, local.constData(), static_cast<std::size_t>(local.size()));
    // A stale socket of ours is replaced; anything else at the path is left alone.
    struct stat st {};
    if (::lstat(local.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            log::error("test hook: the path is taken by something else");
            return;
        }
        ::unlink(local.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // Made 0600 from the start, not chmod-ed after a window.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound != 0 || ::listen(fd, 4) != 0) {
        log::error("test hook: cannot listen: ", std::strerror(errno));
        ::close(fd);
        return;
    }
    listenFd_ = fd;
    auto* beat = new QTimer(this);
    beat->setTimerType(Qt::PreciseTimer);
    QObject::connect(beat, &QTimer::timeout, this, [this] {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (lastBeatNs_ != 0) longestGapNs_ = std::max(longestGapNs_, now - lastBeatNs_);
        lastBeatNs_ = now;
    });
    beat->start(5);
    // Watches for the window's first painted screen.
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    listenNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    QObject::connect(listenNotifier_, &QSocketNotifier::activated, this, [this] { acceptClients(); });
    log::info("test hook listening");
}

TestHook::~TestHook() {
    // A client waiting for an answer hears the end instead of waiting for ever.
    for (auto& [fd, client] : clients_) {
        client->notifier->setEnabled(false);
        ::close(fd);
    }
    clients_.clear();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.toLocal8Bit().constData());
    }
}

bool TestHook::eventFilter(QObject* watched, QEvent* event) {
    if (!painted_ && event->type() == QEvent::Paint && window_) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == window_.data() && screen_ && !screen_().isEmpty()) painted_ = true;
    }
    return QObject::eventFilter(watched, event);
}

void TestHook::acceptClients() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred peer{};
        socklen_t length = sizeof peer;
        // This user's own processes, and root (which can do anything to this process anyway).
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != ::geteuid() && peer.uid != 0)) {
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        QObject::connect(client->notifier, &QSocketNotifier::activated, this, [this, fd] { readClient(fd); });
        clients_[fd] = std::move(client);
    }
}

void TestHook::closeClient(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    it->second->notifier->setEnabled(false);
    it->second->notifier->deleteLater();
    ::close(fd);
    clients_.erase(it);
}

void TestHook::readClient(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& client = *it->second;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closeClient(fd);
        return;
    }
    if (n < 0) return;
    client.buffer.append(chunk, n);
    for (qsizetype end = client.buffer.indexOf('\n'); end >= 0; end = client.buffer.indexOf('\n')) {
        const QByteArray line = client.buffer.left(end);
        client.buffer.remove(0, end + 1);
        QByteArray reply = answer(line);
        reply.replace('\n', ' ');
        reply.append('\n');
        // Answers are small; a peer that does not read them is dropped.
        if (::send(fd, reply.constData(), static_cast<std::size_t>(reply.size()), MSG_NOSIGNAL) != reply.size()) {
            closeClient(fd);
            return;
        }
        if (!clients_.count(fd)) return;
    }
    if (client.buffer.size() > kMaxLine) closeClient(fd);
}

QWidget* TestHook::find(const QString& name) const {
    if (!window_ || name.isEmpty()) return nullptr;
    QWidget* hidden = nullptr;
    for (QWidget* w : window_->findChildren<QWidget*>(name)) {
        if (w->isVisible()) return w;
        if (!hidden) hidden = w;
    }
    return hidden;
}

QByteArray TestHook::answer(const QByteArray& rawLine) {
    const QString line = QString::fromUtf8(rawLine).trimmed();
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const QString command = space < 0 ? line : line.left(space);
    const QString rest = space < 0 ? QString() : line.mid(space + 1);
    if (!window_) return "error: no window";
    if (command == QLatin1String("screen")) return screen_ ? screen_().toUtf8() : QByteArray();
    if (auto own = commands_.find(command); own != commands_.end()) return own->second(rest);
    if (command == QLatin1String("painted")) return painted_ ? "yes" : "no";
    if (command == QLatin1String("stall")) {
        const std::int64_t gap = longestGapNs_;
        longestGapNs_ = 0;
        return QByteArray::number(static_cast<double>(gap) / 1e6, 'f', 1);
    }
    if (command == QLatin1String("tree")) {
        QJsonArray widgets;
        for (QWidget* w : window_->findChildren<QWidget*>()) {
            if (w->objectName().isEmpty()) continue;
            QJsonObject o;
            o[QStringLiteral("name")] = w->objectName();
            o[QStringLiteral("class")] = QString::fromLatin1(w->metaObject()->className());
            o[QStringLiteral("text")] = textOf(w);
            o[QStringLiteral("visible")] = w->isVisible();
            o[QStringLiteral("enabled")] = w->isEnabled();
            if (!w->accessibleDescription().isEmpty()) o[QStringLiteral("description")] = w->accessibleDescription();
            if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable())
                o[QStringLiteral("checked")] = b->isChecked();
            widgets.append(o);
        }
        QJsonObject root;
        root[QStringLiteral("screen")] = screen_ ? screen_() : QString();
        root[QStringLiteral("widgets")] = widgets;
        return QJsonDocument(root).toJson(QJsonDocument::Compact);
    }
    if (command == QLatin1String("shot")) {
        if (rest.isEmpty()) return "error: no path";
        QApplication::processEvents();
        return window_->grab().save(rest, "PNG") ? "ok" : "error: cannot write the picture";
    }
    const qsizetype nameEnd = rest.indexOf(QLatin1Char(' '));
    const QString name = nameEnd < 0 ? rest : rest.left(nameEnd);
    const QString argument = nameEnd < 0 ? QString() : rest.mid(nameEnd + 1);
    QWidget* target = find(name);
    if (command == QLatin1String("click") || command == QLatin1String("type") || command == QLatin1String("key")) {
        if (!target) return "error: no widget " + name.toUtf8();
        if (!target->isVisible() || !target->isEnabled()) return "error: not visible and enabled: " + name.toUtf8();
    }
    if (command == QLatin1String("click")) {
        if (auto* button = qobject_cast<QAbstractButton*>(target)) {
            button->click();
        } else {
            const QPointF centre = QRectF(target->rect()).center();
            const QPointF global = target->mapToGlobal(centre);
            QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier);
            QCoreApplication::sendEvent(target, &press);
            QCoreApplication::sendEvent(target, &release);
        }
        return "ok";
    }
    if (command == QLatin1String("type")) {
        target->setFocus(Qt::OtherFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(target)) {
            edit->insert(argument);
        } else {
            for (const QChar c : argument) sendKey(target, 0, QString(c));
        }
        return "ok";
    }
    if (command == QLatin1String("key")) {
        auto key = keyCode(argument);
        if (!key) return "error: unknown key " + argument.toUtf8();
        target->setFocus(Qt::OtherFocusReason);
        sendKey(target, *key);
        return "ok";
    }
    return "error: unknown command";
}

}  // namespace kavlo::apps
