#include "service/KavloService/Host/TestClockControl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/AsciiText.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

// A request line is short; a longer one is no request.
constexpr std::size_t kMaxLine = 64;
// How long a connected test may take to send its line before the next one is served.
constexpr int kReadTimeoutMs = 10000;

Error settingError(const std::string& what) {
    return Error::make(kDeploymentErrorDomain, Deployment::kInvalidSetting,
                       std::string(TestClockControl::kSetting) + " " + what);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<TestClockControl> TestClockControl::fromDeployment(const Deployment& deployment, OptError* error) {
    const std::optional<std::string> value = deployment.value(kSetting);
    if (!value || value->empty()) return nullptr;
    const auto fail = [error](const std::string& what) {
        if (error) *error = settingError(what);
        return nullptr;
    };
    // A clock anyone could move would skip a child's lock; it exists for tests under a root of
    // their own only.
    if (deployment.root() == "/") return fail("is for tests only and is refused with KAVLO_ROOT \"/\"");
    const std::optional<std::filesystem::path> path = deployment.resolve(*value);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!path || path->native().size() >= sizeof address.sun_path)
        return fail("is not an absolute path without \"..\" short enough for a socket");
    std::memcpy(address.sun_path, path->c_str(), path->native().size());

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!listener.ok() || !stop.ok()) return fail(std::string("cannot be made: ") + std::strerror(errno));
    ::unlink(path->c_str());  // left by an earlier run
    const mode_t mask = ::umask(0177);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(mask);
    if (bound != 0 || ::listen(listener.get(), 4) != 0)
        return fail(std::string("cannot be listened on: ") + std::strerror(errno));
    log::warn("KavloService: the clock moves on the word of ", path->string(), " (tests only)");
    return std::unique_ptr<TestClockControl>(new TestClockControl(*path, std::move(listener), std::move(stop)));
}

TestClockControl::TestClockControl(std::filesystem::path path, UniqueFd listener, UniqueFd stop)
    : path_(std::move(path)), listener_(std::move(listener)), stop_(std::move(stop)) {
    thread_ = std::thread([this] { run(); });
}

TestClockControl::~TestClockControl() {
    const std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
}

std::string TestClockControl::answer(OffsetClock& clock, std::string_view line) {
    line = ascii::trim(line, ascii::kSpacesAndTabs);
    constexpr std::string_view kAdvance = "advance ";
    if (!line.starts_with(kAdvance)) return "error";
    const std::optional<double> seconds = Deployment::parseSeconds(line.substr(kAdvance.size()));
    // At most a year at a time: a step past that is a test's mistake.
    if (!seconds || *seconds > 366.0 * 86400.0) return "error";
    clock.advance(*seconds);
    char text[48];
    std::snprintf(text, sizeof text, "ok %.3f", clock.offset());
    return text;
}

void TestClockControl::run() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error("KavloService: the test clock's socket failed: ", std::strerror(errno));
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.ok()) serve(client.get());
    }
}

// One connection's lines, until it closes, says too much or waits too long.
void TestClockControl::serve(int client) {
    std::string pending;
    char buffer[128];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, kReadTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents) return;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string reply = answer(*clock_, std::string_view(pending).substr(0, end)) + "\n";
            pending.erase(0, end + 1);
            if (!writeAll(client, reply)) return;
        }
        if (pending.size() > kMaxLine) {
            writeAll(client, "error\n");
            return;
        }
    }
}

}  // namespace kavlo
