#pragma once

// A process this program did not start, found through /proc and held by a pidfd. The pidfd is
// opened first and the process then checked to still run the executable and to have the start
// time it was found with, so a signal through it never reaches a process that took over the pid.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"
#include "platform/file/UniqueFd.h"

namespace kavlo {

class FoundProcess {
public:
    // None when the process is gone, or its executable or start time are no longer the ones given.
    static std::optional<FoundProcess> open(pid_t pid, std::uint64_t startTime, const std::string& executable,
                                            const std::string& procRoot = "/proc");

    // Through the pidfd: ESRCH once the process has ended, whoever has the pid now.
    OptError signal(int sig) const;
    // Whether the process has not ended yet (a zombie counts as ended).
    bool isRunning() const;
    // Calls `ended` on `executor` once the process has ended, from a thread of its own that
    // waits on the pidfd. False when no watch could be set up (nothing is then called).
    bool whenEnded(ExecutorPtr executor, std::function<void()> ended) const;
    pid_t pid() const { return pid_; }
    std::uint64_t startTime() const { return startTime_; }

private:
    FoundProcess(UniqueFd pidfd, pid_t pid, std::uint64_t startTime);

    UniqueFd pidfd_;
    pid_t pid_ = -1;
    std::uint64_t startTime_ = 0;
};

}  // namespace kavlo
