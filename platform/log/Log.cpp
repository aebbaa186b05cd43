// Interim console-only log; replaced by the spdlog-backed implementation.
#include "platform/log/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kavlo::log {
namespace {
std::atomic<unsigned> gMask{kAll};
std::mutex gMutex;
}  // namespace
void setMask(unsigned m) { gMask = m; }
unsigned mask() { return gMask; }
void addConsoleSink(unsigned) {}
void addRollingFileSink(const std::string&, const std::string&, unsigned, std::uint64_t, double, unsigned) {}
void resetSinks() {}
void flush() { std::fflush(stderr); }
void write(Level, std::string_view message) {
    std::lock_guard lock(gMutex);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}
}  // namespace kavlo::log
