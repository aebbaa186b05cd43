#pragma once

// The kernel's process table, read from /proc: what the service needs to know of a process it
// did not start (the peer of a connection): its command name, executable, parent and user.
// Every look-up reads a few small files; no tool is ever started for it.
//
// One look-up reads all its files through one open /proc/PID directory, so its fields all
// belong to one process even when the pid is reused while it runs.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo {

struct ProcessInfo {
    pid_t pid = -1;
    pid_t parentPid = -1;  // 0 for the first process of a pid namespace
    uid_t uid = 0;         // real user
    uid_t effectiveUid = 0;
    // The kernel's command name (at most 15 bytes: the executable's base name as started, or
    // what the process set since); may hold any byte but NUL.
    std::string commandName;
    // The executable's absolute path; none when it cannot be read (a process of another user
    // read without privilege, a kernel thread). A replaced or deleted file keeps the path it had.
    std::optional<std::string> executablePath;
    bool executableDeleted = false;
    // Clock ticks since boot; with the pid it names one process for good.
    std::uint64_t startTime = 0;

    // The executable path's last component, or "" without a path.
    std::string executableName() const;
};

class ProcessTable {
public:
    // `procRoot`: where the proc file system is mounted (tests may point at a folder of their
    // own with the same layout).
    explicit ProcessTable(std::string procRoot = "/proc");

    // None when there is no such process (or it ended while being read) or pid <= 0.
    std::optional<ProcessInfo> lookup(pid_t pid) const;
    // The single facts, each with one small read.
    std::optional<std::string> commandName(pid_t pid) const;
    std::optional<pid_t> parentPid(pid_t pid) const;
    std::optional<std::uint64_t> startTime(pid_t pid) const;
    std::optional<std::string> executablePath(pid_t pid) const;
    std::optional<uid_t> uid(pid_t pid) const;

    // The pids of every process (not thread) now listed, ascending.
    std::vector<pid_t> allPids() const;
    // Those whose real user is `uid`.
    std::vector<pid_t> pidsOfUser(uid_t uid) const;

    const std::string& procRoot() const { return procRoot_; }

private:
    std::string procRoot_;
};

}  // namespace kavlo
