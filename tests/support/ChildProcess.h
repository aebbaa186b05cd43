#pragma once

// A child process for tests: argv (never a shell), optionally as another uid/gid or inside a
// network namespace, standard input given up front, standard output and error captured.
// Test support only; the product's own process runner lives in platform/.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavlo::test {

struct ChildResult {
    bool started = false;
    std::string error;      // why it did not start (or was killed); empty otherwise
    int exitCode = -1;      // -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, else 0
    bool timedOut = false;  // killed because the wait's limit passed
    std::string out;
    std::string err;

    bool succeeded() const { return started && exitCode == 0; }
    // A line for test failure messages: how it ended plus its error output.
    std::string describe() const;
};

struct ChildOptions {
    std::optional<uid_t> uid;                // run as this uid (the caller needs CAP_SETUID)
    std::optional<gid_t> gid;                // and this gid; supplementary groups are dropped
    int netnsFd = -1;                        // enter this network namespace first
    std::string input;                       // written to standard input, which is then closed
    std::map<std::string, std::string> env;  // added to (or replacing) the inherited ones
    std::string workingDirectory;
    // The child gets SIGKILL when the thread that started it ends, so a crashed test leaves
    // nothing running. Start long-lived children from a thread that outlives them.
    bool killWithParent = true;
};

class ChildProcess {
public:
    using Options = ChildOptions;

    ChildProcess() = default;
    ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts and waits; `limit` bounds the wait (then SIGKILL, timedOut set).
    static ChildResult run(const std::vector<std::string>& argv, const Options& options = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Starts in the background. argv[0] without a slash is looked up on PATH (plus /usr/sbin and
    // /sbin). False, with error(), when it could not start, including a failed exec, uid change
    // or namespace entry in the child.
    bool start(const std::vector<std::string>& argv, const Options& options = {});
    const std::string& error() const { return startError_; }
    pid_t pid() const { return pid_; }
    bool running();

    // Waits for the end (SIGKILL after `limit`), then returns the whole result. Once only.
    ChildResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool sendSignal(int sig);

    // Output captured so far, and a bounded wait until standard output holds `text` (false
    // when the child ended or the limit passed first).
    std::string outputSoFar() const;
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void readLoop();
    void finishReading();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string startError_;
    std::thread reader_;
    std::thread writer_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool readerDone_ = false;
    std::optional<int> status_;
};

// Looks a program up the way start() does; empty when not found.
std::string findProgram(const std::string& name);

}  // namespace kavlo::test
