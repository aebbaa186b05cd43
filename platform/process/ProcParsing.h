#pragma once

// The text of /proc/PID files taken apart, with no file read: what ProcessTable reads, apart
// from its I/O so that every byte a process can put there (its command name) is tried alone.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavlo::procparse {

struct StatFields {
    std::string commandName;
    pid_t parentPid = -1;
    std::uint64_t startTime = 0;
};

// "pid (comm) state ppid ... starttime ...": the command name may itself hold ") (" or
// spaces, so it runs to the last ")".
std::optional<StatFields> parseStat(std::string_view text);
// The real and effective user of the "Uid:" line of status.
std::optional<std::pair<uid_t, uid_t>> parseUids(std::string_view text);

}  // namespace kavlo::procparse
