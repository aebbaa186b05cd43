#include "platform/process/ProcessTable.h"

#include "platform/process/ProcParsing.h"

#include "platform/base/AsciiText.h"
#include "platform/file/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace kavlo {

namespace {

// The files read here are a few hundred bytes; a larger one is not what we expect to parse.
constexpr std::size_t kMaxProcFile = 64 * 1024;
constexpr std::string_view kDeletedSuffix = " (deleted)";

using Fd = UniqueFd;

using ascii::parseDecimal;

// The pid's folder, opened once: files read through it belong to that process only (after it
// ends they fail with ESRCH, even if the pid is taken again).
Fd openProcess(const std::string& root, pid_t pid) {
    if (pid <= 0) return Fd();
    std::string path = root + "/" + std::to_string(pid);
    return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> readAt(const Fd& dir, const char* name) {
    if (!dir.ok()) return std::nullopt;
    Fd fd(::openat(dir.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < kMaxProcFile) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

namespace procparse {

std::optional<StatFields> parseStat(std::string_view text) {
    std::size_t open = text.find('(');
    std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields fields;
    fields.commandName = std::string(text.substr(open + 1, close - open - 1));
    std::vector<std::string_view> rest;
    std::size_t at = close + 1;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        if (end > at) rest.push_back(text.substr(at, end - at));
        at = end;
    }
    // rest[0] is field 3 (state), so field N is rest[N - 3].
    constexpr std::size_t kParentPid = 4 - 3, kStartTime = 22 - 3;
    if (rest.size() <= kStartTime) return std::nullopt;
    auto ppid = parseDecimal<pid_t>(rest[kParentPid]);
    auto start = parseDecimal<std::uint64_t>(rest[kStartTime]);
    if (!ppid || !start) return std::nullopt;
    fields.parentPid = *ppid;
    fields.startTime = *start;
    return fields;
}

// The "Uid:" line: real, effective, saved, file-system.
std::optional<std::pair<uid_t, uid_t>> parseUids(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, 4) != "Uid:") continue;
        std::vector<std::string_view> ids;
        std::size_t i = 4;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) ids.push_back(line.substr(i, j - i));
            i = j;
        }
        if (ids.size() < 2) return std::nullopt;
        auto real = parseDecimal<uid_t>(ids[0]);
        auto effective = parseDecimal<uid_t>(ids[1]);
        if (!real || !effective) return std::nullopt;
        return std::make_pair(*real, *effective);
    }
    return std::nullopt;
}

}  // namespace procparse

namespace {

using procparse::parseStat;
using procparse::parseUids;

struct Executable {
    std::string path;
    bool deleted = false;
};

std::optional<Executable> readExecutable(const Fd& dir) {
    if (!dir.ok()) return std::nullopt;
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir.get(), "exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    Executable exe;
    if (buffer.size() > kDeletedSuffix.size() &&
        std::string_view(buffer).substr(buffer.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
        buffer.resize(buffer.size() - kDeletedSuffix.size());
        exe.deleted = true;
    }
    if (buffer.empty() || buffer[0] != '/') return std::nullopt;
    exe.path = std::move(buffer);
    return exe;
}

}  // namespace

std::string ProcessInfo::executableName() const {
    if (!executablePath) return std::string();
    std::size_t slash = executablePath->rfind('/');
    return slash == std::string::npos ? *executablePath : executablePath->substr(slash + 1);
}

ProcessTable::ProcessTable(std::string procRoot) : procRoot_(std::move(procRoot)) {
    while (procRoot_.size() > 1 && procRoot_.back() == '/') procRoot_.pop_back();
}

std::optional<ProcessInfo> ProcessTable::lookup(pid_t pid) const {
    Fd dir = openProcess(procRoot_, pid);
    if (!dir.ok()) return std::nullopt;
    auto statText = readAt(dir, "stat");
    if (!statText) return std::nullopt;
    auto stat = parseStat(*statText);
    auto statusText = readAt(dir, "status");
    if (!stat || !statusText) return std::nullopt;
    auto uids = parseUids(*statusText);
    if (!uids) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.parentPid = stat->parentPid;
    info.uid = uids->first;
    info.effectiveUid = uids->second;
    info.commandName = std::move(stat->commandName);
    info.startTime = stat->startTime;
    if (auto exe = readExecutable(dir)) {
        info.executablePath = std::move(exe->path);
        info.executableDeleted = exe->deleted;
    }
    // A process that ended while being read has lost its executable link too: only report
    // "no executable" for one that is still there.
    if (!readAt(dir, "stat")) return std::nullopt;
    return info;
}

std::optional<std::string> ProcessTable::commandName(pid_t pid) const {
    Fd dir = openProcess(procRoot_, pid);
    auto text = readAt(dir, "stat");
    if (!text) return std::nullopt;
    auto stat = parseStat(*text);
    if (!stat) return std::nullopt;
    return std::move(stat->commandName);
}

std::optional<pid_t> ProcessTable::parentPid(pid_t pid) const {
    Fd dir = openProcess(procRoot_, pid);
    auto text = readAt(dir, "stat");
    if (!text) return std::nullopt;
    auto stat = parseStat(*text);
    if (!stat) return std::nullopt;
    return stat->parentPid;
}

std::optional<std::uint64_t> ProcessTable::startTime(pid_t pid) const {
    Fd dir = openProcess(procRoot_, pid);
    auto text = readAt(dir, "stat");
    if (!text) return std::nullopt;
    auto stat = parseStat(*text);
    if (!stat) return std::nullopt;
    return stat->startTime;
}

std::optional<std::string> ProcessTable::executablePath(pid_t pid) const {
    Fd dir = openProcess(procRoot_, pid);
    auto exe = readExecutable(dir);
    if (!exe) return std::nullopt;
    return std::move(exe->path);
}

std::optional<uid_t> ProcessTable::uid(pid_t pid) const {
    Fd dir = openProcess(procRoot_, pid);
    auto text = readAt(dir, "status");
    if (!text) return std::nullopt;
    auto uids = parseUids(*text);
    if (!uids) return std::nullopt;
    return uids->first;
}

std::vector<pid_t> ProcessTable::allPids() const {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(procRoot_.c_str());
    if (!dir) return pids;
    while (struct dirent* entry = ::readdir(dir)) {
        if (auto pid = parseDecimal<pid_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<pid_t> ProcessTable::pidsOfUser(uid_t user) const {
    std::vector<pid_t> out;
    for (pid_t pid : allPids()) {
        if (auto owner = uid(pid); owner && *owner == user) out.push_back(pid);
    }
    return out;
}

}  // namespace kavlo
