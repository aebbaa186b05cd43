#pragma once

// Child processes: a program with an argv (never through a shell), its environment, the user to
// run as, bytes on its standard input, captured output, and a time-out. The child is watched
// through a pidfd, so signalling it can never hit another process that reused its pid.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

struct ProcessOptions {
    // An absolute path, or a name looked up in the PATH of the child's environment.
    std::string program;
    // argv[1...]; each reaches the child as it stands. argv[0] is `program`.
    std::vector<std::string> arguments;
    // The child's whole environment; nullopt gives it childEnvironment(). Never this process's
    // own: the service's settings carry the deployment's secrets.
    std::optional<std::map<std::string, std::string>> environment;
    // Run as this user (supplementary groups cleared). Without `gid` the user's primary group
    // from the account database is taken.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // Empty: this process's working directory.
    std::string workingDirectory;
    // Bytes on the child's standard input, then end of file.
    std::string input;
    // Each of standard output and standard error keeps at most this much; the rest is read and
    // dropped so the child never blocks on a full pipe.
    std::size_t outputLimit = 8 << 20;
    // 0: none. When it passes, the child and its process group are killed with SIGKILL.
    double timeoutSeconds = 0;
    // Times the time-out when given (tests: a ManualClock); otherwise the watcher's own
    // monotonic wait does.
    ClockPtr clock;
};

// The environment built for a child: a fixed PATH and LANG, plus (or replaced by) `extra`, the
// names that one program needs. Nothing of this process's environment reaches it.
std::map<std::string, std::string> childEnvironment(std::map<std::string, std::string> extra = {});

struct ProcessResult {
    // Set when the program could not be started (not found, not executable, bad user or
    // folder); nothing else is then meaningful.
    OptError error;
    pid_t pid = -1;
    bool exited = false;  // ended by exit(): `exitStatus` holds its status
    int exitStatus = -1;
    int terminationSignal = 0;  // the signal that ended it, else 0
    bool timedOut = false;      // killed because the time-out passed
    std::string standardOutput;
    std::string standardError;
    bool outputTruncated = false;
    bool errorTruncated = false;

    bool succeeded() const { return !error && exited && exitStatus == 0 && !timedOut; }
};

class Process {
public:
    using Completion = std::function<void(ProcessResult)>;

    // Starts the program (fork and exec happen before this returns) and calls `completion` on
    // `executor` exactly once: when the child has ended and its output is read, or with the
    // error when it could not start. Never returns null.
    static std::shared_ptr<Process> start(ProcessOptions options, ExecutorPtr executor, Completion completion);
    // Runs the program and waits for its end. Blocks: not for I/O threads or serial queues
    // that others wait on.
    static ProcessResult runSync(ProcessOptions options);

    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // -1 when it did not start.
    pid_t pid() const;
    // Sends a signal (SIGTERM, SIGSTOP, SIGCONT...) to this child through its pidfd; once the
    // child has ended this reports ESRCH instead of reaching whichever process has the pid now.
    OptError signal(int sig) const;
    // The same to the child's process group (the child leads its own).
    OptError signalGroup(int sig) const;

    // Signals a process that is not our child, through a pidfd opened for it. With
    // `expectedStartTime` (from startTimeOf when the pid was found) a pid that has been reused
    // since is refused with ESRCH.
    static OptError signalProcess(pid_t pid, int sig, std::optional<std::uint64_t> expectedStartTime = std::nullopt);
    static OptError signalPidfd(int pidfd, int sig);
    // The process's start time in clock ticks since boot (/proc/PID/stat), nullopt when gone.
    static std::optional<std::uint64_t> startTimeOf(pid_t pid);

    struct State;

private:
    explicit Process(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace kavlo
