#pragma once

// The process-wide log: one global mask in front of the sinks, then each sink's own mask.
// A message is text, never a format string.

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace kavlo::log {

enum Level : unsigned {
    kError = 1,
    kWarn = 2,
    kInfo = 4,
    kDebug = 8,
    kVerbose = 16,
};
inline constexpr unsigned kAll = kError | kWarn | kInfo | kDebug | kVerbose;
inline constexpr unsigned kServiceMask = kError | kWarn | kInfo;

void setMask(unsigned mask);
unsigned mask();
inline bool enabled(Level level) { return (mask() & level) != 0; }

// Until the first sink is added (or resetSinks() is called), messages go to standard error, so
// tools and tests that never set the log up still show it.

// Console sink (standard error).
void addConsoleSink(unsigned sinkMask = kAll);
// Rolling file sink: `directory/baseName.log` is the current file; it rolls to
// `baseName-YYYYMMDD-HHMMSS.log` (local time of the roll, "-N" added when taken) once it is
// `maxAgeSeconds` old (counted from its first line, also across restarts) or before a line
// would take it past `maxBytes`, keeping `maxFiles` files in all (current + rolled), the
// oldest deleted first. Lines are stamped with `clock`'s wall time when one is given (tests),
// else the system time. The folder is made when missing.
// The log sits below the dispatch layer, so a clock reaches it as a wall-time function.
using WallTime = std::function<double()>;
void addRollingFileSink(const std::string& directory, const std::string& baseName, unsigned sinkMask = kAll,
                        std::uint64_t maxBytes = 10485760, double maxAgeSeconds = 86400, unsigned maxFiles = 7,
                        WallTime wallNow = nullptr);
// Any clock with wallNow() (the dispatch layer's Clock, a test's ManualClock).
template <class AnyClock>
void addRollingFileSink(const std::string& directory, const std::string& baseName, unsigned sinkMask,
                        std::uint64_t maxBytes, double maxAgeSeconds, unsigned maxFiles,
                        std::shared_ptr<AnyClock> clock) {
    WallTime wallNow;
    if (clock) wallNow = [clock] { return clock->wallNow(); };
    addRollingFileSink(directory, baseName, sinkMask, maxBytes, maxAgeSeconds, maxFiles, std::move(wallNow));
}
// Hands every message that passes both masks to `handler` (tests, in-process viewers). The
// handler runs under the log's lock: it must not log.
void addCallbackSink(std::function<void(Level, const std::string&)> handler, unsigned sinkMask = kAll);
// Removes every sink (tests) and flushes.
void resetSinks();
void flush();

void write(Level level, std::string_view message);

// Joins the arguments with operator<< into one message.
template <class... Args>
std::string cat(const Args&... args) {
    std::ostringstream out;
    (out << ... << args);
    return out.str();
}

template <class... Args>
void error(const Args&... args) {
    if (enabled(kError)) write(kError, cat(args...));
}
template <class... Args>
void warn(const Args&... args) {
    if (enabled(kWarn)) write(kWarn, cat(args...));
}
template <class... Args>
void info(const Args&... args) {
    if (enabled(kInfo)) write(kInfo, cat(args...));
}
template <class... Args>
void debug(const Args&... args) {
    if (enabled(kDebug)) write(kDebug, cat(args...));
}
template <class... Args>
void verbose(const Args&... args) {
    if (enabled(kVerbose)) write(kVerbose, cat(args...));
}

}  // namespace kavlo::log
