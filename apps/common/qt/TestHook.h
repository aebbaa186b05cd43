#pragma once

// The hook through which screenshot runs and acceptance checks drive a program: with
// KAVLO_APP_TEST_SOCKET=PATH set, a Unix socket at PATH (mode 0600; peers of this uid, or root)
// answering one line per command line:
//   screen            the current screen's identifier
//   tree              JSON: every named widget's name, class, text, visible, enabled, checked
//                     (and its accessible description when it has one)
//   click NAME        clicks the visible widget of that object name
//   type NAME TEXT    types TEXT into it
//   key NAME KEY      sends KEY (Return, Enter, Tab, Escape, Left, Right, Up, Down, Backspace)
//   shot PATH         saves the window as a PNG at PATH
//   painted           "yes" once the window has painted a screen, else "no" (start-up timing)
//   stall             the longest the GUI thread went without serving its event loop since the
//                     last "stall", in milliseconds (responsiveness figures)
// and the commands a program adds of its own (addCommand). Answers are "ok", "error: ..." or the
// value. Without the variable nothing listens.

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;
class QWidget;

namespace kavlo::apps {

inline constexpr const char* kTestSocketVariable = "KAVLO_APP_TEST_SOCKET";

class TestHook : public QObject {
public:
    using ScreenIdentifier = std::function<QString()>;

    // Null when the variable is not set or the socket cannot be made (logged).
    static std::unique_ptr<TestHook> fromEnvironment(QWidget* window, ScreenIdentifier screen);

    TestHook(const QString& path, QWidget* window, ScreenIdentifier screen);
    ~TestHook() override;
    bool listening() const { return listenFd_ >= 0; }

    // A command of the program's own: NAME REST... answered by `handler(REST)`.
    using Command = std::function<QByteArray(const QString& rest)>;
    void addCommand(const QString& name, Command handler) { commands_[name] = std::move(handler); }

    // One command line (without its newline) to its answer line; public for tests.
    QByteArray answer(const QByteArray& line);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Client;
    void acceptClients();
    void readClient(int fd);
    void closeClient(int fd);
    QWidget* find(const QString& name) const;

    QString path_;
    QPointer<QWidget> window_;
    ScreenIdentifier screen_;
    int listenFd_ = -1;
    QSocketNotifier* listenNotifier_ = nullptr;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::map<QString, Command> commands_;
    bool painted_ = false;
    // A 5 ms heartbeat on the GUI thread; the longest gap between two beats.
    std::int64_t lastBeatNs_ = 0;
    std::int64_t longestGapNs_ = 0;
};

}  // namespace kavlo::apps
