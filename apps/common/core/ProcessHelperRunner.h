#pragma once

// The helper runner over a child process: in production "pkexec HELPER ACTION [PATH]", which
// shows the administrator prompt; in tests and the demo the helper itself, run directly (it then
// must already run as root, and takes the product's KAVLO_* settings from this environment). Each
// run has a thread of its own that reads the helper's output line by line; the steps and the end
// go to the caller's executor. The helper's standard input is a socket, so writing to a helper
// that has gone raises no signal.

#include <map>
#include <string>

#include "apps/common/core/HelperRunner.h"

namespace kavlo::apps {

struct HelperRunnerOptions {
    std::string helper;  // the installed helper's absolute path
    bool direct = false;
    std::string pkexec = "/usr/bin/pkexec";
    // The child's extra environment (direct runs: the product's settings).
    std::map<std::string, std::string> environment;

    // KAVLO_ADMIN_HELPER and KAVLO_ADMIN_RUNNER ("pkexec" or "direct"); a direct run gets this
    // process's KAVLO_* variables.
    static HelperRunnerOptions fromSettings(const std::string& helper, const std::string& runner);
};

class ProcessHelperRunner : public HelperRunner {
public:
    explicit ProcessHelperRunner(HelperRunnerOptions options);

    std::shared_ptr<HelperRun> run(HelperAction action, std::string argument, ExecutorPtr executor, Progress progress,
                                   Completion completion) override;

    // The step a line of the helper's output announces ("step N"), else -1.
    static int stepOfLine(const std::string& line);
    // The outcome of an ended run: none for exit status 0.
    static OptError outcome(bool exited, int status, const std::string& standardError);

private:
    HelperRunnerOptions options_;
};

}  // namespace kavlo::apps
