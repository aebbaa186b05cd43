#include "platform/process/FoundProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/process/ProcessTable.h"

namespace kavlo {

FoundProcess::FoundProcess(UniqueFd pidfd, pid_t pid, std::uint64_t startTime)
    : pidfd_(std::move(pidfd)), pid_(pid), startTime_(startTime) {}

std::optional<FoundProcess> FoundProcess::open(pid_t pid, std::uint64_t startTime, const std::string& executable,
                                               const std::string& procRoot) {
    if (pid <= 0 || executable.empty()) return std::nullopt;
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd.ok()) return std::nullopt;
    // Read after the pidfd is held: what /proc shows now is the process the pidfd pins, unless
    // that one has ended, and then every signal through the pidfd fails.
    auto info = ProcessTable(procRoot).lookup(pid);
    if (!info || info->startTime != startTime || info->executableDeleted || info->executablePath != executable)
        return std::nullopt;
    return FoundProcess(std::move(fd), pid, startTime);
}

OptError FoundProcess::signal(int sig) const {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0) {
        int err = errno;
        return Error::make(kPOSIXErrorDomain, err,
                           "FoundProcess: signal " + std::to_string(sig) + " to pid " + std::to_string(pid_) + ": " +
                               std::strerror(err));
    }
    return std::nullopt;
}

bool FoundProcess::isRunning() const {
    // A pidfd turns readable when its process has ended.
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool FoundProcess::whenEnded(ExecutorPtr executor, std::function<void()> ended) const {
    if (!executor || !pidfd_.ok()) return false;
    // A descriptor of the watch's own, so the watch outlives this object.
    UniqueFd fd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.ok()) return false;
    try {
        std::thread([fd = std::move(fd), executor = std::move(executor), ended = std::move(ended)]() mutable {
            pollfd p{fd.get(), POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
            executor->post(std::move(ended));
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace kavlo
