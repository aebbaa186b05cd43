#pragma once

// The process-wide log: one global mask in front of the sinks, then each sink's own mask.
// A message is text, never a format string.

#include <cstdint>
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

// Console sink (standard error).
void addConsoleSink(unsigned sinkMask = kAll);
// Rolling file sink: `directory/baseName.log` is the current file; it rolls to
// `baseName-YYYYMMDD-HHMMSS.log` every `maxAgeSeconds` or at `maxBytes`, keeping `maxFiles`
// files in all.
void addRollingFileSink(const std::string& directory, const std::string& baseName,
                        unsigned sinkMask = kAll, std::uint64_t maxBytes = 10485760,
                        double maxAgeSeconds = 86400, unsigned maxFiles = 7);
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
void error(const Args&... args) { if (enabled(kError)) write(kError, cat(args...)); }
template <class... Args>
void warn(const Args&... args) { if (enabled(kWarn)) write(kWarn, cat(args...)); }
template <class... Args>
void info(const Args&... args) { if (enabled(kInfo)) write(kInfo, cat(args...)); }
template <class... Args>
void debug(const Args&... args) { if (enabled(kDebug)) write(kDebug, cat(args...)); }
template <class... Args>
void verbose(const Args&... args) { if (enabled(kVerbose)) write(kVerbose, cat(args...)); }

}  // namespace kavlo::log
