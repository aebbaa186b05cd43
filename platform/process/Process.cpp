#include "platform/process/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"

namespace kavlo {
namespace {

// waitid's P_PIDFD (Linux 5.4); glibc 2.36 has no name for it.
constexpr idtype_t kIdTypePidfd = static_cast<idtype_t>(3);

// Straight to the kernel: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendThroughPidfd(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
// How long output is still read once the child has ended: a grandchild that kept the pipes
// open must not hold the completion back for ever.
constexpr double kDrainAfterExitSeconds = 1.0;

Error processError(int err, const std::string& what) {
    return Error::make(kPOSIXErrorDomain, err, "Process: " + what + ": " + std::strerror(err));
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Runs tasks at once on the caller's thread: the time-out only sends a signal.
class InlineExecutor final : public Executor {
public:
    void post(Task task) override { runTaskGuarded(task, "Process time-out"); }
    void postAfter(std::chrono::nanoseconds delay, Task task) override {
        std::thread([delay, task = std::move(task)] {
            std::this_thread::sleep_for(delay);
            runTaskGuarded(task, "Process time-out");
        }).detach();
    }
    bool isCurrent() const override { return false; }
};

constexpr const char* kChildPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path execve gets: as given when it has a slash, else the first match in PATH.
std::optional<std::string> resolveProgram(const ProcessOptions& o) {
    if (o.program.empty()) return std::nullopt;
    if (o.program.find('/') != std::string::npos) return o.program;
    const auto environment = o.environment ? *o.environment : childEnvironment();
    const auto it = environment.find("PATH");
    std::string path = it == environment.end() ? std::string() : it->second;
    if (path.empty()) path = kChildPath;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t to = path.find(':', from);
        if (to == std::string::npos) to = path.size();
        std::string dir = path.substr(from, to - from);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + o.program;
        if (isExecutableFile(candidate)) return candidate;
        from = to + 1;
    }
    return std::nullopt;
}

// What the child reports through its error pipe when it cannot exec.
enum ChildStage : int { kStageDup = 1, kStageClose, kStageGroups, kStageGid, kStageUid, kStageChdir, kStageExec };

const char* stageText(int stage) {
    switch (stage) {
        case kStageDup: return "set up standard streams";
        case kStageClose: return "close descriptors";
        case kStageGroups: return "clear supplementary groups";
        case kStageGid: return "set group id";
        case kStageUid: return "set user id";
        case kStageChdir: return "change to working directory";
        default: return "execute";
    }
}

struct ChildPlan {
    std::string path;
    std::vector<std::string> argStorage;
    std::vector<std::string> envStorage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::string cwd;
};

// The child between fork and exec: async-signal-safe calls only, everything prepared before.
[[noreturn]] void runChild(const ChildPlan& plan, int in, int out, int err, int report) {
    auto fail = [&report](int stage) {
        int msg[2] = {stage, errno};
        ssize_t ignored = ::write(report, msg, sizeof msg);
        (void)ignored;
        ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);

    // Lift every descriptor out of 0..3 first, so that no dup2 below overwrites another source.
    int src[4] = {in, out, err, report};
    int high[4];
    for (int i = 0; i < 4; ++i) {
        high[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 10);
        if (high[i] < 0) fail(kStageDup);
    }
    report = high[3];
    for (int i = 0; i < 3; ++i)
        if (::dup2(high[i], i) < 0) fail(kStageDup);
    if (::dup3(high[3], 3, O_CLOEXEC) < 0) fail(kStageDup);
    report = 3;
    if (::close_range(4, ~0U, 0) != 0) {
        for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    }

    if (plan.uid || plan.gid) {
        if (::setgroups(0, nullptr) != 0) fail(kStageGroups);
        if (plan.gid && ::setgid(*plan.gid) != 0) fail(kStageGid);
        if (plan.uid && ::setuid(*plan.uid) != 0) fail(kStageUid);
    }
    // After dropping rights, so the folder must be one the user may enter.
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) fail(kStageChdir);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    fail(kStageExec);
    ::_exit(127);
}

struct Spawned {
    pid_t pid = -1;
    int pidfd = -1;
    int in = -1;  // our end of the child's standard input, -1 when there is no input
    int out = -1;
    int err = -1;
};

OptError spawn(const ProcessOptions& o, Spawned& s) {
    ChildPlan plan;
    auto path = resolveProgram(o);
    if (!path) return processError(ENOENT, "cannot find program \"" + o.program + "\"");
    plan.path = *path;
    plan.argStorage.push_back(o.program);
    plan.argStorage.insert(plan.argStorage.end(), o.arguments.begin(), o.arguments.end());
    for (const auto& [k, v] : o.environment ? *o.environment : childEnvironment()) {
        plan.envStorage.push_back(k);
        plan.envStorage.back().append("=").append(v);
    }
    for (auto& a : plan.argStorage) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : plan.envStorage) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.uid = o.uid;
    plan.gid = o.gid;
    plan.cwd = o.workingDirectory;
    if (plan.uid && !plan.gid) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(*plan.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
            return processError(EINVAL, "no account for uid " + std::to_string(*plan.uid) + " to take its group from");
        plan.gid = pw.pw_gid;
    }

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {inPipe, outPipe, errPipe, report}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    bool ok = ::pipe2(outPipe, O_CLOEXEC) == 0 && ::pipe2(errPipe, O_CLOEXEC) == 0 && ::pipe2(report, O_CLOEXEC) == 0;
    if (ok) {
        if (o.input.empty()) {
            inPipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ok = inPipe[0] >= 0;
        } else {
            ok = ::pipe2(inPipe, O_CLOEXEC) == 0;
        }
    }
    if (!ok) {
        int e = errno;
        closeAll();
        return processError(e, "cannot make pipes for " + plan.path);
    }

    // Signals stay blocked across fork so no handler of ours runs in the child before it resets them.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) runChild(plan, inPipe[0], outPipe[1], errPipe[1], report[1]);
    int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(report[1]);
    if (pid < 0) {
        closeAll();
        return processError(forkErr, "cannot fork for " + plan.path);
    }
    ::setpgid(pid, pid);  // also here, so the group exists before we might signal it

    // The report pipe closes on exec; a message on it means the child failed before.
    int msg[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof msg) {
        ssize_t n = ::read(report[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    closeFd(report[0]);
    if (got == sizeof msg) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        closeAll();
        return processError(msg[1], std::string("cannot ") + stageText(msg[0]) + " for " + plan.path);
    }

    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        int e = errno;
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        closeAll();
        return processError(e, "cannot open a pidfd for " + plan.path);
    }
    for (int fd : {inPipe[1], outPipe[0], errPipe[0]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    s.pid = pid;
    s.pidfd = pidfd;
    s.in = inPipe[1];
    s.out = outPipe[0];
    s.err = errPipe[0];
    return std::nullopt;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct Process::State {
    Mutex mutex;
    pid_t pid GUARDED_BY(mutex) = -1;
    int pidfd GUARDED_BY(mutex) = -1;
    bool reaped GUARDED_BY(mutex) = false;
    bool timedOut GUARDED_BY(mutex) = false;
    TimerHandlePtr timer GUARDED_BY(mutex);

    ~State() {
        if (pidfd >= 0) ::close(pidfd);
    }

    // The time-out: kill the child and its group, unless it has been reaped (then the pid and
    // the group id may belong to someone else).
    void expire() {
        MutexLock lock(mutex);
        if (reaped || pid <= 0) return;
        timedOut = true;
        ::kill(-pid, SIGKILL);
        sendThroughPidfd(pidfd, SIGKILL);
    }
};

namespace {

using Deliver = std::function<void(ProcessResult)>;

// Appends what can be read now; false at end of file or error.
bool drain(int fd, std::string& into, std::size_t limit, bool& truncated) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            std::size_t room = into.size() < limit ? limit - into.size() : 0;
            std::size_t take = std::min(room, static_cast<std::size_t>(n));
            into.append(buf, take);
            if (take < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void watch(std::shared_ptr<Process::State> state, Spawned fds, ProcessOptions options, Deliver deliver) {
    // A child that stops reading would otherwise kill us with SIGPIPE.
    sigset_t pipeSet;
    ::sigemptyset(&pipeSet);
    ::sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

    ProcessResult r;
    r.pid = fds.pid;
    std::size_t inputDone = 0;
    const bool ownDeadline = options.timeoutSeconds > 0 && !options.clock;
    double deadline = ownDeadline ? monotonicSeconds() + options.timeoutSeconds : 0;
    bool deadlineArmed = ownDeadline;
    bool reaped = false;
    double drainUntil = 0;

    for (;;) {
        if (reaped && fds.out < 0 && fds.err < 0) break;
        pollfd p[4];
        int n = 0, iPid = -1, iOut = -1, iErr = -1, iIn = -1;
        if (!reaped) p[iPid = n++] = {fds.pidfd, POLLIN, 0};
        if (fds.out >= 0) p[iOut = n++] = {fds.out, POLLIN, 0};
        if (fds.err >= 0) p[iErr = n++] = {fds.err, POLLIN, 0};
        if (fds.in >= 0) p[iIn = n++] = {fds.in, POLLOUT, 0};
        double now = monotonicSeconds();
        double until = reaped ? drainUntil : deadlineArmed ? deadline : -1;
        int waitMs = until < 0 ? -1 : static_cast<int>(std::max(0.0, std::ceil((until - now) * 1000)));
        int ready = ::poll(p, static_cast<nfds_t>(n), waitMs);
        if (ready < 0 && errno != EINTR) {
            log::error("Process: poll failed for pid ", fds.pid, ": ", std::strerror(errno));
            break;
        }
        if (ready > 0) {
            if (iOut >= 0 && p[iOut].revents &&
                !drain(fds.out, r.standardOutput, options.outputLimit, r.outputTruncated))
                closeFd(fds.out);
            if (iErr >= 0 && p[iErr].revents && !drain(fds.err, r.standardError, options.outputLimit, r.errorTruncated))
                closeFd(fds.err);
            if (iIn >= 0 && p[iIn].revents) {
                bool stop = (p[iIn].revents & (POLLERR | POLLHUP)) != 0;
                while (!stop && inputDone < options.input.size()) {
                    ssize_t w = ::write(fds.in, options.input.data() + inputDone, options.input.size() - inputDone);
                    if (w > 0) {
                        inputDone += static_cast<std::size_t>(w);
                    } else if (w < 0 && errno == EINTR) {
                        continue;
                    } else {
                        if (w < 0 && errno == EPIPE) {
                            // Take the pending SIGPIPE off this thread.
                            timespec zero{0, 0};
                            ::sigtimedwait(&pipeSet, nullptr, &zero);
                        }
                        stop = w < 0 && errno != EAGAIN;
                        break;
                    }
                }
                if (stop || inputDone == options.input.size()) closeFd(fds.in);
            }
            if (iPid >= 0 && (p[iPid].revents & POLLIN)) {
                siginfo_t info{};
                MutexLock lock(state->mutex);
                int rc;
                do {
                    rc = ::waitid(kIdTypePidfd, static_cast<id_t>(fds.pidfd), &info, WEXITED);
                } while (rc < 0 && errno == EINTR);
                state->reaped = true;
                reaped = true;
                if (rc < 0) {
                    // Someone else reaped it (SIGCHLD ignored): the status is gone.
                    r.error = processError(errno, "lost the exit status of pid " + std::to_string(fds.pid));
                } else if (info.si_code == CLD_EXITED) {
                    r.exited = true;
                    r.exitStatus = info.si_status;
                } else {
                    r.terminationSignal = info.si_status;
                }
                drainUntil = monotonicSeconds() + kDrainAfterExitSeconds;
                closeFd(fds.in);
            }
        }
        now = monotonicSeconds();
        if (!reaped && deadlineArmed && now >= deadline) {
            deadlineArmed = false;
            state->expire();
        }
        if (reaped && now >= drainUntil) break;
    }
    closeFd(fds.in);
    closeFd(fds.out);
    closeFd(fds.err);
    TimerHandlePtr timer;
    {
        MutexLock lock(state->mutex);
        r.timedOut = state->timedOut;
        timer = std::move(state->timer);
        if (!reaped) state->reaped = true;  // poll failed: we no longer watch it
    }
    if (timer) timer->cancel();
    deliver(std::move(r));
}

Deliver deliverTo(ExecutorPtr executor, Process::Completion completion) {
    auto once = std::make_shared<Process::Completion>(std::move(completion));
    return [executor = std::move(executor), once](ProcessResult r) {
        auto call = [once, r = std::move(r)]() mutable {
            if (*once) {
                auto c = std::move(*once);
                *once = nullptr;
                c(std::move(r));
            }
        };
        if (executor) {
            executor->post(std::move(call));
        } else {
            call();
        }
    };
}

}  // namespace

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
Process::~Process() = default;

std::shared_ptr<Process> Process::start(ProcessOptions options, ExecutorPtr executor, Completion completion) {
    auto state = std::make_shared<State>();
    std::shared_ptr<Process> handle(new Process(state));
    Deliver deliver = deliverTo(std::move(executor), std::move(completion));

    Spawned fds;
    if (auto err = spawn(options, fds)) {
        ProcessResult r;
        r.error = std::move(err);
        deliver(std::move(r));
        return handle;
    }
    {
        MutexLock lock(state->mutex);
        state->pid = fds.pid;
        state->pidfd = fds.pidfd;
    }
    if (options.timeoutSeconds > 0 && options.clock) {
        static const auto inlineExecutor = std::make_shared<InlineExecutor>();
        std::weak_ptr<State> weak = state;
        auto timer = options.clock->callAfter(options.timeoutSeconds, inlineExecutor, [weak] {
            if (auto s = weak.lock()) s->expire();
        });
        MutexLock lock(state->mutex);
        state->timer = std::move(timer);
    }
    try {
        std::thread(watch, state, fds, std::move(options), deliver).detach();
    } catch (const std::system_error& e) {
        state->expire();
        int status = 0;
        while (::waitpid(fds.pid, &status, 0) < 0 && errno == EINTR) {}
        {
            MutexLock lock(state->mutex);
            state->reaped = true;
        }
        for (int* fd : {&fds.in, &fds.out, &fds.err}) closeFd(*fd);
        ProcessResult r;
        r.pid = fds.pid;
        r.error = processError(e.code().value(), "cannot start a watcher thread");
        deliver(std::move(r));
    }
    return handle;
}

std::map<std::string, std::string> childEnvironment(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> environment{{"PATH", kChildPath}, {"LANG", "C.UTF-8"}};
    for (auto& [name, value] : extra) environment[name] = std::move(value);
    return environment;
}

ProcessResult Process::runSync(ProcessOptions options) {
    auto promise = std::make_shared<std::promise<ProcessResult>>();
    auto future = promise->get_future();
    start(std::move(options), nullptr, [promise](ProcessResult r) { promise->set_value(std::move(r)); });
    return future.get();
}

pid_t Process::pid() const {
    MutexLock lock(state_->mutex);
    return state_->pid;
}

OptError Process::signal(int sig) const {
    MutexLock lock(state_->mutex);
    if (state_->pidfd < 0 || state_->reaped) return processError(ESRCH, "signal " + std::to_string(sig));
    if (sendThroughPidfd(state_->pidfd, sig) != 0)
        return processError(errno, "signal " + std::to_string(sig) + " to pid " + std::to_string(state_->pid));
    return std::nullopt;
}

OptError Process::signalGroup(int sig) const {
    // Under the lock the leader cannot be reaped meanwhile, so its group id is still ours.
    MutexLock lock(state_->mutex);
    if (state_->pid <= 0 || state_->reaped) return processError(ESRCH, "signal " + std::to_string(sig));
    if (::kill(-state_->pid, sig) != 0)
        return processError(errno, "signal " + std::to_string(sig) + " to group " + std::to_string(state_->pid));
    return std::nullopt;
}

std::optional<std::uint64_t> Process::startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after ')'; the start time is field 22.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

OptError Process::signalPidfd(int pidfd, int sig) {
    if (sendThroughPidfd(pidfd, sig) != 0) return processError(errno, "signal " + std::to_string(sig));
    return std::nullopt;
}

OptError Process::signalProcess(pid_t pid, int sig, std::optional<std::uint64_t> expectedStartTime) {
    if (pid <= 0) return processError(EINVAL, "signal pid " + std::to_string(pid));
    int fd = openPidfd(pid);
    if (fd < 0) return processError(errno, "open a pidfd for pid " + std::to_string(pid));
    // The pidfd pins one process; if the pid was reused before it was opened, the start time
    // tells.
    if (expectedStartTime && startTimeOf(pid) != expectedStartTime) {
        ::close(fd);
        return processError(ESRCH, "pid " + std::to_string(pid) + " now belongs to another process");
    }
    OptError err = signalPidfd(fd, sig);
    ::close(fd);
    return err;
}

}  // namespace kavlo
