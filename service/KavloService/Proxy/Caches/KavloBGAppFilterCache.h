#pragma once

// Decides whether a process with no application identity of its own (a browser's helper, a
// web content process) is browsing traffic to be filtered, by its command name. Answers are
// cached per process for 600 s, so a busy helper costs one look-up in the process table per
// lapse, not one per connection; the scheduler purges lapsed answers every 300 s.
//
// A process matches when any configured name (KAVLO_BGAPP_NAMES) occurs, case-sensitively, in
// its kernel command name or in its executable's base name. A cached answer is tied to the
// process's start time, so a pid taken by a new process is looked up afresh.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/process/ProcessTable.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class Deployment;

// One cached answer.
struct BGCacheList {
    AbsoluteTime expiry = 0;  // when the answer lapses
    bool shouldFilter = false;
    // The process's start time when it was looked up; none when it had already ended.
    std::optional<std::uint64_t> startTime;
};

class KavloBGAppFilterCache : public SyncProtocol {
public:
    static constexpr double kEntryLifetime = 600.0;
    static constexpr double kPurgeInterval = 300.0;
    // The identity a connection gives a process this cache says to filter.
    static constexpr const char* kBGAppBundleID = "BGAPP_BUNDLEID";

    // `names`: the command-name rules (empty names are ignored).
    explicit KavloBGAppFilterCache(std::vector<std::string> names, ClockPtr clock = nullptr,
                                   ProcessTable processTable = ProcessTable());
    // The rules of KAVLO_BGAPP_NAMES.
    explicit KavloBGAppFilterCache(const Deployment& deployment, ClockPtr clock = nullptr);

    // From any thread. True when the process's traffic is to be filtered as background
    // browsing; a process that is gone (or never was) gives false.
    bool shouldFilterAppWithPID(std::int32_t pid);

    // The rule itself, without the cache: does this command or executable name match.
    bool namesMatch(const std::string& commandName, const std::string& executableName) const;

    // SyncProtocol: the purge of lapsed answers.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // A copy of the cache (tests, diagnostics).
    std::map<std::int32_t, BGCacheList> pidBGAppFilterCache() const;
    AbsoluteTime lastSyncTime() const { return lastSyncTime_.load(); }
    const std::vector<std::string>& names() const { return names_; }

private:
    const std::vector<std::string> names_;
    const ClockPtr clock_;
    const ProcessTable processTable_;

    mutable SharedMutex mutex_;
    std::map<std::int32_t, BGCacheList> cache_ GUARDED_BY(mutex_);

    std::atomic<AbsoluteTime> lastSyncTime_{0};
    Mutex blockMutex_;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(blockMutex_);  // kept, never called: the cadence is fixed
};

}  // namespace kavlo
