#pragma once

// The one privileged helper ("kavlo-admin ACTION [PATH]"), run through the system's administrator
// prompt. Actions form a closed set; progress comes back as the helper's "step N" lines. Runs off
// the GUI thread and reports back through the executor the caller gives.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"

namespace kavlo::apps {

enum class HelperAction {
    trustRoot,        // trust the service's own root certificate system-wide
    reloadService,    // restart the service's units
    installUpdate,    // install the package the updater stored (its path is the argument)
    uninstall,        // remove the product; waits at step 1 for the word that "uninstall" was sent
    toOlder,          // hand the computer over to the older edition
    toNewer,          // hand the computer over to the newer edition
    useOlderService,  // stop the newer edition's service and start the older one, nothing else
};

// A run under way: what the caller says to the helper's standard input.
class HelperRun {
public:
    virtual ~HelperRun() = default;
    // Written at once; nothing when the run has ended.
    virtual void send(const std::string& text) = 0;
};

class HelperRunner {
public:
    using Progress = std::function<void(int step)>;
    using Completion = std::function<void(OptError error)>;

    virtual ~HelperRunner() = default;
    // Both callbacks run on `executor`, the steps in order and before the completion, which
    // comes exactly once. A refused or cancelled prompt is an error, never success.
    virtual std::shared_ptr<HelperRun> run(HelperAction action, std::string argument, ExecutorPtr executor,
                                           Progress progress, Completion completion) = 0;
};

inline const char* helperActionName(HelperAction action) {
    switch (action) {
        case HelperAction::trustRoot: return "trust-root";
        case HelperAction::reloadService: return "reload-service";
        case HelperAction::installUpdate: return "install-update";
        case HelperAction::uninstall: return "uninstall";
        case HelperAction::toOlder: return "to-older";
        case HelperAction::toNewer: return "to-newer";
        case HelperAction::useOlderService: return "use-older-service";
    }
    return "";
}

// The error domain of helper runs.
inline constexpr const char* kHelperErrorDomain = "KavloAdmin";
// pkexec's codes for a dismissed prompt and for a refusal.
inline constexpr int kPromptDismissedExit = 126;
inline constexpr int kNotAuthorisedExit = 127;

}  // namespace kavlo::apps
