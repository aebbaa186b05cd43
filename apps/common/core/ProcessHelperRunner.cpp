#include "apps/common/core/ProcessHelperRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/process/Process.h"

extern char** environ;

namespace kavlo::apps {

namespace {

constexpr std::size_t kMaxLine = 256;
constexpr std::size_t kMaxError = 16 * 1024;

Error helperError(std::int64_t code, std::string message) {
    return Error::make(kHelperErrorDomain, code, std::move(message));
}

// The GUI side's handle and the reading thread share this.
struct RunState : HelperRun {
    std::mutex mutex;
    int input = -1;  // our end of the helper's standard input; -1 once the run ended

    void send(const std::string& text) override {
        std::lock_guard lock(mutex);
        if (input < 0) return;
        // A few bytes into an empty socket buffer: this does not wait.
        if (::send(input, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            log::warn("could not write to the helper: ", std::strerror(errno));
        }
    }
    void closeInput() {
        std::lock_guard lock(mutex);
        if (input >= 0) ::close(input);
        input = -1;
    }
    ~RunState() override { closeInput(); }
};

}  // namespace

HelperRunnerOptions HelperRunnerOptions::fromSettings(const std::string& helper, const std::string& runner) {
    HelperRunnerOptions o;
    o.helper = helper;
    o.direct = runner == "direct";
    if (runner != "direct" && runner != "pkexec")
        log::warn("KAVLO_ADMIN_RUNNER is neither pkexec nor direct; using pkexec");
    if (o.direct) {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const std::size_t eq = entry.find('=');
            if (entry.starts_with("KAVLO_") && eq != std::string::npos)
                o.environment[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    return o;
}

ProcessHelperRunner::ProcessHelperRunner(HelperRunnerOptions options) : options_(std::move(options)) {}

int ProcessHelperRunner::stepOfLine(const std::string& line) {
    constexpr std::string_view prefix = "step ";
    if (!line.starts_with(prefix) || line.size() == prefix.size() || line.size() > prefix.size() + 3) return -1;
    int n = 0;
    for (std::size_t i = prefix.size(); i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        n = n * 10 + (line[i] - '0');
    }
    return n;
}

OptError ProcessHelperRunner::outcome(bool exited, int status, const std::string& standardError) {
    if (exited && status == 0) return std::nullopt;
    std::string why = standardError;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (const std::size_t nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
    if (!exited) return helperError(-1, "The administrator's task was stopped before it ended.");
    if (status == kPromptDismissedExit || status == kNotAuthorisedExit) {
        return helperError(status, "The administrator's password was not given: nothing was changed.");
    }
    return helperError(status, why.empty() ? "The administrator's task failed." : why);
}

std::shared_ptr<HelperRun> ProcessHelperRunner::run(HelperAction action, std::string argument, ExecutorPtr executor,
                                                    Progress progress, Completion completion) {
    auto state = std::make_shared<RunState>();
    auto finish = [executor, completion](OptError error) {
        executor->post([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    };
    if (options_.helper.empty() || options_.helper.front() != '/') {
        finish(helperError(-2, "The administrator's helper is not installed."));
        return state;
    }

    std::vector<std::string> argv;
    if (!options_.direct) argv.push_back(options_.pkexec);
    argv.push_back(options_.helper);
    argv.push_back(helperActionName(action));
    if (!argument.empty()) argv.push_back(argument);
    std::map<std::string, std::string> extra = options_.environment;
    if (!options_.direct) {
        // What pkexec needs to reach the session's authentication agent; it clears the rest itself.
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (const char* v = std::getenv(name)) extra[name] = v;
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : childEnvironment(std::move(extra))) envStrings.push_back(k + "=" + v);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        finish(helperError(-3, std::string("The helper could not be started: ") + std::strerror(errno)));
        return state;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, cargv[0], &actions, &attributes, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[0]);
        ::close(out[0]);
        ::close(err[0]);
        finish(helperError(-3, std::string("The helper could not be started: ") + std::strerror(spawned)));
        return state;
    }
    log::info("running the helper's ", helperActionName(action), " (pid ", pid, ")");
    state->input = in[0];

    // The reading thread owns the two output pipes and reaps the child.
    std::thread([state, pid, outFd = out[0], errFd = err[0], executor, progress, finish] {
        std::string line;
        std::string errors;
        bool overlong = false;
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int open = 2;
        char buffer[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (pollfd& p : fds) {
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::close(p.fd);
                    p.fd = -1;
                    --open;
                    continue;
                }
                if (p.fd == errFd) {
                    if (errors.size() < kMaxError)
                        errors.append(buffer, std::min<std::size_t>(n, kMaxError - errors.size()));
                    continue;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] != '\n') {
                        if (line.size() < kMaxLine) line.push_back(buffer[i]);
                        else overlong = true;
                        continue;
                    }
                    const int step = overlong ? -1 : stepOfLine(line);
                    line.clear();
                    overlong = false;
                    if (step >= 0 && progress) executor->post([progress, step] { progress(step); });
                }
            }
        }
        for (pollfd& p : fds)
            if (p.fd >= 0) ::close(p.fd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        state->closeInput();
        OptError error = outcome(WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors);
        if (error) log::warn("the helper failed: ", error->localizedDescription());
        finish(std::move(error));
    }).detach();
    return state;
}

}  // namespace kavlo::apps
