#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace kavlo::test {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares these without C linkage, so C++ code
// that calls them does not link.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// What the child reports through the exec-error pipe: the step that failed and its errno.
struct ChildFailure {
    int step;
    int error;
};
constexpr const char* kSteps[] = {"exec",  "enter network namespace", "setgroups",  "setgid", "setuid",
                                  "chdir", "set up standard streams", "parent gone"};

[[noreturn]] void reportAndExit(int reportFd, int step) {
    ChildFailure f{step, errno};
    ssize_t ignored = ::write(reportFd, &f, sizeof f);
    (void)ignored;
    ::_exit(127);
}

// Only async-signal-safe calls from fork to exec: the test process has threads.
[[noreturn]] void childAfterFork(int reportFd, int in, int out, int err, const std::string& path, char* const* argv,
                                 char* const* envp, const ChildProcess::Options& o, gid_t gid, pid_t parent) {
    auto fail = [reportFd](int step) { reportAndExit(reportFd, step); };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (o.killWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) fail(7);
    }
    if (o.netnsFd >= 0 && ::setns(o.netnsFd, CLONE_NEWNET) != 0) fail(1);
    if (o.uid || o.gid) {
        if (::setgroups(0, nullptr) != 0) fail(2);
        if (::setgid(gid) != 0) fail(3);
    }
    if (o.uid && ::setuid(*o.uid) != 0) fail(4);
    if (!o.workingDirectory.empty() && ::chdir(o.workingDirectory.c_str()) != 0) fail(5);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(6);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), argv, envp);
    reportAndExit(reportFd, 0);
}

}  // namespace

std::string ChildResult::describe() const {
    std::ostringstream s;
    if (!started) {
        s << "did not start: " << error;
        return s.str();
    }
    if (timedOut) s << "killed after its time limit; ";
    if (signal) s << "ended by signal " << signal;
    else s << "exit " << exitCode;
    if (!err.empty()) s << "; stderr: " << err;
    return s.str();
}

std::string findProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* pathEnv = std::getenv("PATH");
    std::string dirs = std::string(pathEnv ? pathEnv : "/usr/bin:/bin") + ":/usr/sbin:/sbin:/usr/local/sbin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        sendSignal(SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    finishReading();
    closeFd(pidfd_);
}

ChildResult ChildProcess::run(const std::vector<std::string>& argv, const Options& options,
                              std::chrono::milliseconds limit) {
    ChildProcess p;
    if (!p.start(argv, options)) {
        ChildResult r;
        r.error = p.error();
        return r;
    }
    return p.wait(limit);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Options& options) {
    if (pid_ > 0) {
        startError_ = "already started";
        return false;
    }
    if (argv.empty()) {
        startError_ = "empty argv";
        return false;
    }
    std::string path = findProgram(argv[0]);
    if (path.empty()) {
        startError_ = "program not found: " + argv[0];
        return false;
    }

    gid_t gid = options.gid.value_or(0);
    if (options.uid && !options.gid) {
        // The account's own group, so a child run as nobody keeps no root group.
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(*options.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) gid = found->pw_gid;
        else gid = static_cast<gid_t>(*options.uid);
    }

    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (!options.env.count(key)) envStrings.push_back(std::move(entry));
    }
    for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings(argv);
    std::vector<char*> args;
    for (auto& s : argStrings) args.push_back(s.data());
    args.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {in, out, err, report}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    if (!makePipe(in) || !makePipe(out) || !makePipe(err) || !makePipe(report) || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        closeAll();
        return false;
    }

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        startError_ = std::string("fork: ") + std::strerror(errno);
        closeAll();
        return false;
    }
    if (pid == 0)
        childAfterFork(report[1], in[0], out[1], err[1], path, args.data(), envp.data(), options, gid, parent);

    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(report[1]);
    ChildFailure failure{};
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {}
    closeFd(report[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        startError_ = std::string(kSteps[failure.step]) + " failed: " + std::strerror(failure.error);
        closeAll();
        closeFd(stopPipe_[0]);
        closeFd(stopPipe_[1]);
        return false;
    }

    pid_ = pid;
    pidfd_ = openPidfd(pid);
    outFd_ = out[0];
    errFd_ = err[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
    reader_ = std::thread([this] { readLoop(); });

    int inFd = in[1];
    in[1] = -1;
    if (options.input.empty()) {
        ::close(inFd);
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
        writer_ = std::thread([inFd, data = options.input, stop = stopPipe_[0]] {
            // A child that leaves early must not take the test down with SIGPIPE.
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
            size_t done = 0;
            while (done < data.size()) {
                ssize_t w = ::write(inFd, data.data() + done, data.size() - done);
                if (w > 0) {
                    done += static_cast<size_t>(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && errno != EAGAIN) break;
                pollfd fds[2] = {{inFd, POLLOUT, 0}, {stop, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
                if (fds[1].revents) break;
            }
            ::close(inFd);
        });
    }
    return true;
}

void ChildProcess::readLoop() {
    char buffer[65536];
    bool outOpen = true, errOpen = true;
    auto drain = [&](int fd, std::string& into, bool& open) {
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                into.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) open = false;
            return;
        }
    };
    while (outOpen || errOpen) {
        pollfd fds[3] = {
            {outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) drain(outFd_, out_, outOpen);
        if (fds[1].revents) drain(errFd_, err_, errOpen);
        if (fds[2].revents) {
            // The child has ended; what it wrote is in the pipes already. A grandchild that
            // still holds them is not waited for.
            if (outOpen) drain(outFd_, out_, outOpen);
            if (errOpen) drain(errFd_, err_, errOpen);
            break;
        }
    }
    std::lock_guard lock(mutex_);
    readerDone_ = true;
    changed_.notify_all();
}

void ChildProcess::finishReading() {
    if (stopPipe_[1] >= 0) {
        char c = 1;
        ssize_t ignored = ::write(stopPipe_[1], &c, 1);
        (void)ignored;
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(stopPipe_[0]);
    closeFd(stopPipe_[1]);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return r == 0;
}

bool ChildProcess::sendSignal(int sig) {
    if (pid_ <= 0 || status_) return false;
    if (pidfd_ >= 0) return signalPidfd(pidfd_, sig) == 0;
    return ::kill(pid_, sig) == 0;
}

ChildResult ChildProcess::wait(std::chrono::milliseconds limit) {
    ChildResult r;
    if (pid_ <= 0) {
        r.error = startError_.empty() ? "not started" : startError_;
        return r;
    }
    r.started = true;
    if (!status_) {
        int ready = 1;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {}
        }
        if (ready == 0) {
            r.timedOut = true;
            r.error = "time limit passed";
            sendSignal(SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        status_ = status;
    }
    finishReading();
    if (WIFEXITED(*status_)) r.exitCode = WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) r.signal = WTERMSIG(*status_);
    std::lock_guard lock(mutex_);
    r.out = out_;
    r.err = err_;
    return r;
}

std::string ChildProcess::outputSoFar() const {
    std::lock_guard lock(mutex_);
    return out_;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || readerDone_; }) &&
           out_.find(text) != std::string::npos;
}

}  // namespace kavlo::test
