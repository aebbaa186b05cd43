#pragma once

// The hook through which screenshot runs and acceptance checks drive a program: with
// KAVLO_APP_TEST_SOCKET=PATH set, a Unix socket at PATH (mode 0600, peers of this uid only)
// answering one line per command line:
//   screen            the current screen's identifier
//   tree              JSON: every named widget's name, class, text, visible, enabled, checked
//                     (and its accessible description when it has one)
//   click NAME        clicks the visible widget of that object name
//   type NAME TEXT    types TEXT into it
//   key NAME KEY      sends KEY (Return, Enter, Tab, Escape, Left, Right, Up, Down, Backspace)
//   shot PATH         saves the window as a PNG at PATH
// Answers are "ok", "error: ..." or the value. Without the variable nothing listens.

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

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

    // One command line (without its newline) to its answer line; public for tests.
    QByteArray answer(const QByteArray& line);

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
};

}  // namespace kavlo::apps
