#pragma once

// The one privileged helper ("kavlo-admin ACTION"), run through the system's administrator
// prompt. Actions form a closed set; progress comes back as the helper's "step N" lines. Runs off
// the GUI thread and reports back through the executor the caller gives.

#include <functional>
#include <memory>
#include <string>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"

namespace kavlo::apps {

enum class HelperAction {
    trustRoot,      // trust the service's own root certificate system-wide
    reloadService,  // restart the service's units
};

class HelperRunner {
public:
    using Progress = std::function<void(int step)>;
    using Completion = std::function<void(OptError error)>;

    virtual ~HelperRunner() = default;
    // Both callbacks run on `executor`; the completion exactly once.
    virtual void run(HelperAction action, ExecutorPtr executor, Progress progress, Completion completion) = 0;
};

inline const char* helperActionName(HelperAction action) {
    switch (action) {
        case HelperAction::trustRoot: return "trust-root";
        case HelperAction::reloadService: return "reload-service";
    }
    return "";
}

}  // namespace kavlo::apps
