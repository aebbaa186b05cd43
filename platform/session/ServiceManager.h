#pragma once

// What the service manager (systemd) is doing with this process's unit when it is told to stop:
// a restart keeps state that must survive the gap (the redirect rules: a child must not browse
// unfiltered while the service comes back), a final stop takes it down.

#include <string>

namespace kavlo {

enum class PendingStop {
    restart,  // a restart job is queued for the unit: coming back at once
    final,    // a stop job, no job (a plain signal), or not run by a service manager
};

// Asks the service manager on the system bus (or `busAddress`) for the job queued on the unit
// that holds this process. Anything that cannot be asked counts as final.
PendingStop pendingStopOfThisUnit(const std::string& busAddress = {});

}  // namespace kavlo
