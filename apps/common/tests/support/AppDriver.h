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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

namespace kavlo::apps::qttest {

namespace fs = std::filesystem;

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
        // The number as Xvfb wrote it (formatted, not concatenated: GCC 12 misjudges the latter at -O3).
        char name[32];
        std::snprintf(name, sizeof name, ":%d", std::atoi(child_->outputSoFar().c_str()));
        display_ = name;
        return true;
    }
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<test::ChildProcess> child_;
    std::string display_;
    std::string error_;
};

// The client side of an application's test hook: one connection, a line a command.
class HookConnection {
public:
    HookConnection() = default;
    ~HookConnection() { close(); }
    HookConnection(const HookConnection&) = delete;
    HookConnection& operator=(const HookConnection&) = delete;

    bool connect(const std::string& path) {
        close();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The answer line; empty when not connected or the program is gone.
    std::string command(const std::string& line) {
        if (fd_ < 0) return {};
        const std::string out = line + "\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
        std::string answer;
        char c = 0;
        while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
        return answer;
    }

private:
    int fd_ = -1;
};

// Copies `program` and the libraries of this build it loads into `bin` (a folder every user can
// enter: the build tree may sit in one only its owner can), for another user to run with
// LD_LIBRARY_PATH=`bin`; the copy's path, or none with the reason in `error`.
inline std::optional<std::string> stageProgram(const std::string& program, const fs::path& bin, std::string* error) {
    std::error_code ec;
    fs::create_directories(bin, ec);
    const fs::path copy = bin / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        if (error) *error = "cannot stage " + program + ": " + ec.message();
        return std::nullopt;
    }
    const char* build = std::getenv("KAVLO_BINARY_DIR");
    test::ChildResult libs = test::ChildProcess::run({"ldd", program});
    std::istringstream lines(libs.out);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find("=> ");
        if (arrow == std::string::npos) continue;
        std::string path = line.substr(arrow + 3);
        path = path.substr(0, path.find(' '));
        if (!build || path.rfind(build, 0) != 0) continue;
        fs::copy_file(path, bin / fs::path(path).filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            if (error) *error = "cannot stage " + path + ": " + ec.message();
            return std::nullopt;
        }
    }
    for (const auto& entry : fs::directory_iterator(bin)) {
        fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    }
    return copy.string();
}

class AppDriver {
public:
    ~AppDriver() { stop(); }

    // Starts `program` on the display with the hook at a socket of its own (inside `host`'s
    // network namespace when given) and connects to the hook.
    // `uid`: run as that user (its group the same number), as a parent runs the application.
    // `input`: written to its standard input (a credential handed over), which is then closed.
    bool start(const std::string& program, const XvfbDisplay& display, std::map<std::string, std::string> env,
               const test::TestHost* host = nullptr, std::optional<uid_t> uid = std::nullopt,
               std::vector<std::string> arguments = {}, std::string input = {}) {
        socket_ = (root_.path() / "hook.sock").string();
        env["DISPLAY"] = display.display();
        env["QT_QPA_PLATFORM"] = "xcb";
        // No desktop session: a runtime folder of the user's own.
        const fs::path runtime = root_.path() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        env["XDG_RUNTIME_DIR"] = runtime.string();
        test::ChildOptions options;
        options.input = std::move(input);
        if (uid) {
            options.uid = *uid;
            options.gid = static_cast<gid_t>(*uid);
            (void)!::chown(runtime.c_str(), *uid, static_cast<gid_t>(*uid));
            // The hook's socket is made by that user in a folder it can reach.
            socket_ = (root_.path() / "hook" / "hook.sock").string();
            fs::create_directories(root_.path() / "hook");
            (void)!::chown((root_.path() / "hook").c_str(), *uid, static_cast<gid_t>(*uid));
        }
        env["KAVLO_APP_TEST_SOCKET"] = socket_;
        std::string toRun = program;
        if (uid) {
            // The build tree may sit in a folder only its owner can enter: that user runs a copy
            // staged here, with the build tree's libraries beside it.
            auto staged = stageForAnotherUser(program);
            if (!staged) return false;
            toRun = *staged;
            env["LD_LIBRARY_PATH"] = fs::path(*staged).parent_path().string();
        }
        options.env = std::move(env);
        // Its log lines (standard error) go with its output, for the failure messages.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", toRun};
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
        hook_.close();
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
    std::string command(const std::string& line) { return hook_.command(line); }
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
    // A copy of the program another user can run (see stageProgram); error() says why not.
    std::optional<std::string> stageForAnotherUser(const std::string& program) {
        return stageProgram(program, root_.path() / "bin", &error_);
    }

    bool connect() {
        if (child_ && !child_->running()) return true;  // gone: fail on the first command
        return hook_.connect(socket_);
    }

    test::TempRoot root_{test::TempRoot::Reach::everyone};
    std::string socket_;
    std::unique_ptr<test::ChildProcess> child_;
    HookConnection hook_;
    std::string error_;
};

}  // namespace kavlo::apps::qttest
