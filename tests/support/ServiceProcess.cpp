#include "tests/support/ServiceProcess.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tests/support/TestHost.h"

namespace kavlo::test {

NotifySocket::NotifySocket() {
    static std::atomic<int> counter{0};
    name_ = "@kavlo-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
}

void NotifySocket::open() {
    if (fd_ >= 0) return;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string NotifySocket::waitFor(const std::string& text, std::chrono::milliseconds limit,
                                  const std::function<bool()>& stillWorth) {
    if (fd_ < 0) return {};
    std::string all;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            if (stillWorth && !stillWorth()) return {};
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        all.append(buffer, static_cast<std::size_t>(n)).append("\n");
        if (all.find(text) != std::string::npos) return all;
    }
    return {};
}

std::filesystem::path ServiceProcess::builtService() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "service" / "KavloDravikService";
}

ServiceProcess::~ServiceProcess() {
    if (child_ && !stopped_) stop();
}

bool ServiceProcess::start(ServiceProcessOptions options) {
    error_.clear();
    notifications_.clear();
    NotifySocket notify;
    if (options.host) {
        std::string why;
        if (!options.host->call([&] { notify.open(); }, &why)) {
            error_ = why;
            return false;
        }
    } else {
        notify.open();
    }
    if (!notify.ok()) {
        error_ = "could not bind the readiness socket " + notify.name();
        return false;
    }
    ChildProcess::Options child;
    child.env = std::move(options.env);
    child.env["NOTIFY_SOCKET"] = notify.name();
    child.workingDirectory = std::move(options.workingDirectory);
    std::vector<std::string> argv =
        options.argv.empty() ? std::vector<std::string>{builtService().string()} : std::move(options.argv);
    if (options.host) {
        child_ = options.host->start(argv, child);
    } else {
        child_ = std::make_unique<ChildProcess>();
        child_->start(argv, child);
    }
    stopped_ = false;
    if (!child_) {
        error_ = "no test host: " + options.host->reason();
        return false;
    }
    if (!child_->error().empty()) {
        error_ = "could not start: " + child_->error();
        return false;
    }
    notifications_ = notify.waitFor("READY=1", options.readyLimit, [this] { return child_->running(); });
    if (notifications_.empty()) {
        error_ = std::string(child_->running() ? "no READY=1 in time" : "ended before READY=1") + "; output so far:\n" +
                 child_->outputSoFar();
        return false;
    }
    return true;
}

ChildResult ServiceProcess::stop(int sig, std::chrono::milliseconds limit) {
    if (!child_ || stopped_ || child_->pid() < 0) {
        stopped_ = true;
        return {};
    }
    stopped_ = true;
    child_->sendSignal(sig);
    return child_->wait(limit);
}

bool noSanitizerReport(const ChildResult& result) {
    return result.err.find("ERROR: AddressSanitizer") == std::string::npos &&
           result.err.find("ERROR: LeakSanitizer") == std::string::npos &&
           result.err.find("runtime error") == std::string::npos;
}

}  // namespace kavlo::test
