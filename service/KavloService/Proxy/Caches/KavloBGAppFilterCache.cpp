#include "service/KavloService/Proxy/Caches/KavloBGAppFilterCache.h"

#include <algorithm>
#include <utility>

#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/peer/RunningApplications.h"

namespace kavlo {

namespace {

std::vector<std::string> withoutEmpty(std::vector<std::string> names) {
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.empty(); }),
                names.end());
    return names;
}

}  // namespace

KavloBGAppFilterCache::KavloBGAppFilterCache(std::vector<std::string> names, ClockPtr clock, ProcessTable processTable)
    : names_(withoutEmpty(std::move(names))),
      clock_(clock ? std::move(clock) : Clock::system()),
      processTable_(std::move(processTable)) {}

KavloBGAppFilterCache::KavloBGAppFilterCache(const Deployment& deployment, ClockPtr clock)
    : KavloBGAppFilterCache(deployment.bgappNames(), std::move(clock)) {}

bool KavloBGAppFilterCache::namesMatch(const std::string& commandName, const std::string& executableName) const {
    for (const std::string& name : names_) {
        if (commandName.find(name) != std::string::npos) return true;
        if (executableName.find(name) != std::string::npos) return true;
    }
    return false;
}

bool KavloBGAppFilterCache::shouldFilterAppWithPID(std::int32_t pid) {
    if (pid <= 0) return false;
    std::optional<BGCacheList> cached;
    {
        ReaderLock lock(mutex_);
        if (auto it = cache_.find(pid); it != cache_.end()) cached = it->second;
    }
    if (cached && cached->expiry > clock_->absoluteNow()) {
        // Still the same process? One that has ended since keeps its answer; a pid that now
        // belongs to a process started later is a different program.
        std::optional<std::uint64_t> current = processTable_.startTime(pid);
        if (!current || current == cached->startTime) return cached->shouldFilter;
    }

    std::optional<ProcessInfo> info = processTable_.lookup(pid);
    // The names count only for a program no user could have made: a command name and a file
    // name are the user's to choose otherwise.
    std::optional<std::string> trusted;
    if (info) trusted = RunningApplications::trustedExecutable(processTable_.procRoot(), pid);
    bool answer = trusted && namesMatch(info->commandName, trusted->substr(trusted->rfind('/') + 1));
    BGCacheList entry;
    entry.shouldFilter = answer;
    if (info) entry.startTime = info->startTime;
    {
        WriterLock lock(mutex_);
        entry.expiry = clock_->absoluteNow() + kEntryLifetime;
        cache_[pid] = entry;
    }
    if (info) {
        log::verbose("BGAppFilterCache: pid ", pid, " \"", info->commandName, "\" (", info->executableName(),
                     ") filter: ", answer ? "YES" : "NO");
    } else {
        log::verbose("BGAppFilterCache: pid ", pid, " not found, filter: NO");
    }
    return answer;
}

void KavloBGAppFilterCache::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(blockMutex_);
    syncUpdate_ = std::move(block);
}

double KavloBGAppFilterCache::nextSyncInterval() {
    double elapsed = clock_->absoluteNow() - lastSyncTime_.load();
    // A clock set back leaves at most one interval to wait, not the time it was set back by.
    return std::clamp(kPurgeInterval - elapsed, 0.0, kPurgeInterval);
}

void KavloBGAppFilterCache::sync() {
    lastSyncTime_.store(clock_->absoluteNow());
    const AbsoluteTime purgeTime = clock_->absoluteNow();
    WriterLock lock(mutex_);
    std::erase_if(cache_, [&](const auto& item) { return item.second.expiry <= purgeTime; });
}

std::map<std::int32_t, BGCacheList> KavloBGAppFilterCache::pidBGAppFilterCache() const {
    ReaderLock lock(mutex_);
    return cache_;
}

}  // namespace kavlo
