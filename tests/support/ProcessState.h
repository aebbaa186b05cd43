#pragma once

// The kernel's state letter of a process, for tests that watch a child stop, continue or end.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kavlo::test {

// The state letter of /proc/PID/stat ('S', 'T', 'Z'...), or 0 when the process is gone.
inline char procState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name may hold ')': the state follows the last one.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace kavlo::test
