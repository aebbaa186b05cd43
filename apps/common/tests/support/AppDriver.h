#pragma once

// Drives a built application the way a person would, for screenshot runs and end-to-end tests:
// a private X display (Xvfb, started here, on a display number it picks itself), the program
// started on it with the test hook's socket, and the hook's line commands.
//
//   XvfbDisplay x;
//   if (!x.start()) KAVLO_SKIP_MISSING() << x.error();
//   AppDriver app;
//   ASSERT_TRUE(app.start(program, x, env)) << app.error();
//   app.waitForScreen("ViewController");

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

namespace kavlo::apps::qttest {

class XvfbDisplay {
public:
    // False, with error(), when Xvfb is missing or did not come up.
    bool start() {
        if (test::findProgram("Xvfb").empty()) {
            error_ = "Xvfb is not installed (scripts/deps installs xvfb)";
            return false;
        }
        child_ = std::make_unique<test::ChildProcess>();
        // -displayfd: Xvfb takes a free display number and writes it once it accepts clients.
        if (!child_->start(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"})) {
            error_ = child_->error();
            return false;
        }
        if (!child_->waitForOutput("\n", std::chrono::seconds(30))) {
            error_ = "Xvfb did not start";
            return false;
        }
        std::string out = child_->outputSoFar();
        display_ = ":" + out.substr(0, out.find('\n'));
        return true;
    }
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<test::ChildProcess> child_;
    std::string display_;
    std::string error_;
};

class AppDriver {
public:
    ~AppDriver() { stop(); }

    // Starts `program` on the display with the hook at a socket of its own (inside `host`'s
    // network namespace when given) and connects to the hook.
    bool start(const std::string& program, const XvfbDisplay& display, std::map<std::string, std::string> env,
               const test::TestHost* host = nullptr, std::vector<std::string> arguments = {}) {
        socket_ = (root_.path() / "hook.sock").string();
        env["DISPLAY"] = display.display();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["KAVLO_APP_TEST_SOCKET"] = socket_;
        // No desktop session: keep Qt from looking for one.
        env["XDG_RUNTIME_DIR"] = root_.path().string();
        test::ChildOptions options;
        options.env = std::move(env);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (host) {
            child_ = host->start(argv, options);
        } else {
            child_ = std::make_unique<test::ChildProcess>();
            if (!child_->start(argv, options)) child_.reset();
        }
        if (!child_ || !child_->error().empty()) {
            error_ = child_ ? child_->error() : "cannot start " + program;
            return false;
        }
        if (!test::eventually([&] { return connect(); }, std::chrono::seconds(60))) {
            error_ = "the test hook never answered: " + output();
            return false;
        }
        return true;
    }

    void stop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (child_) {
            child_->sendSignal(SIGTERM);
            child_->wait(std::chrono::seconds(20));
            child_.reset();
        }
    }
    bool running() { return child_ && child_->running(); }
    std::string output() const { return child_ ? child_->outputSoFar() : std::string(); }
    const std::string& error() const { return error_; }

    // One command line, its answer line (without the newline); "" when the hook is gone.
    std::string command(const std::string& line) {
        if (fd_ < 0) return {};
        const std::string out = line + "\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
        std::string answer;
        char c = 0;
        while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
        return answer;
    }
    std::string screen() { return command("screen"); }
    QJsonObject tree() { return QJsonDocument::fromJson(QByteArray::fromStdString(command("tree"))).object(); }
    // The named widget's entry (the visible one when several share the name); empty when none.
    QJsonObject widget(const std::string& name) {
        QJsonObject found;
        for (const auto& v : tree()[QStringLiteral("widgets")].toArray()) {
            QJsonObject o = v.toObject();
            if (o[QStringLiteral("name")].toString().toStdString() != name) continue;
            if (o[QStringLiteral("visible")].toBool()) return o;
            found = o;
        }
        return found;
    }
    std::string text(const std::string& name) { return widget(name)[QStringLiteral("text")].toString().toStdString(); }
    bool visible(const std::string& name) { return widget(name)[QStringLiteral("visible")].toBool(); }

    bool waitForScreen(const std::string& identifier, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return test::eventually([&] { return screen() == identifier; }, limit);
    }
    bool waitForText(const std::string& name, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return test::eventually([&] { return visible(name) && this->text(name) == text; }, limit);
    }
    bool ok(const std::string& line) { return command(line) == "ok"; }

private:
    bool connect() {
        if (child_ && !child_->running()) return true;  // gone: fail on the first command
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, socket_.c_str(), std::min(socket_.size(), sizeof a.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    test::TempRoot root_;
    std::string socket_;
    std::unique_ptr<test::ChildProcess> child_;
    int fd_ = -1;
    std::string error_;
};

}  // namespace kavlo::apps::qttest
