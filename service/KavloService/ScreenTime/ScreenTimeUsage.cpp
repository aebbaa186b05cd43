#include "service/KavloService/ScreenTime/ScreenTimeUsage.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/log/Log.h"

namespace kavlo {

ScreenTimeUsage::ScreenTimeUsage(std::vector<ScreenTimeUsageData> usageData, std::string profileID, ClockPtr clock)
    : profileID_(std::move(profileID)), clock_(clock ? std::move(clock) : Clock::system()) {
    MutexLock lock(mutex_);
    usageArray_ = std::move(usageData);
}

void ScreenTimeUsage::createNode() { usageArray_.push_back(ScreenTimeUsageData{}); }

double ScreenTimeUsage::stopUsage(double now) {
    if (usageArray_.empty()) {
        createNode();
        return 0;
    }
    ScreenTimeUsageData& last = usageArray_.back();
    if (last.start == 0) return 0;
    const double e = std::max(last.start, last.end);
    double counted;
    if (now < e) {
        // The wall clock went back: the interval ends where it was and nothing is counted.
        last.end = e;
        counted = 0;
    } else if (now - e > kGapSeconds) {
        last.end = e + kGapCount;
        counted = kGapCount;
    } else {
        last.end = now;
        counted = now - e;
    }
    createNode();
    return counted;
}

double ScreenTimeUsage::startUsage(double now) {
    const double counted = stopUsage(now);
    usageArray_.back().start = now;
    return counted;
}

double ScreenTimeUsage::incrementUsage(double now) {
    if (!usageArray_.empty()) {
        ScreenTimeUsageData& last = usageArray_.back();
        if (last.start != 0 && now >= last.end && now - last.end <= kGapSeconds) {
            const double counted = now - last.end;
            last.end = now;
            return counted;
        }
    }
    return startUsage(now);
}

double ScreenTimeUsage::increment() {
    const double now = clock_->wallNow();
    MutexLock lock(mutex_);
    return incrementUsage(now);
}

double ScreenTimeUsage::stop() {
    const double now = clock_->wallNow();
    MutexLock lock(mutex_);
    return stopUsage(now);
}

void ScreenTimeUsage::pause() {
    MutexLock lock(mutex_);
    if (usageArray_.empty() || usageArray_.back().start == 0) return;
    ScreenTimeUsageData& last = usageArray_.back();
    last.end = std::max(last.start, last.end);
    createNode();
}

std::string ScreenTimeUsage::mark() {
    MutexLock lock(mutex_);
    const long i = static_cast<long>(usageArray_.size()) - 1;
    if (i < 0) return "-1";
    const ScreenTimeUsageData last = usageArray_.back();
    if (last.start != 0 && last.start <= last.end) {
        createNode();
        usageArray_.back().start = last.end;
        return std::to_string(i);
    }
    return std::to_string(i - 1);
}

std::optional<long> ScreenTimeUsage::markPosition(const std::string& mark) {
    long position = 0;
    auto [end, ec] = std::from_chars(mark.data(), mark.data() + mark.size(), position);
    if (ec != std::errc() || end != mark.data() + mark.size()) return std::nullopt;
    return position;
}

std::optional<std::vector<ScreenTimeUsageData>> ScreenTimeUsage::usagesToMark(
    const std::optional<std::string>& mark) const {
    MutexLock lock(mutex_);
    if (!mark) return usageArray_;
    const auto position = markPosition(*mark);
    if (!position || *position < 0) return std::nullopt;
    const std::size_t count = std::min(usageArray_.size(), static_cast<std::size_t>(*position) + 1);
    return std::vector<ScreenTimeUsageData>(usageArray_.begin(), usageArray_.begin() + static_cast<long>(count));
}

void ScreenTimeUsage::deletetoMark(const std::string& mark) {
    const auto position = markPosition(mark);
    if (!position || *position < 0) return;
    MutexLock lock(mutex_);
    const std::size_t count = std::min(usageArray_.size(), static_cast<std::size_t>(*position) + 1);
    usageArray_.erase(usageArray_.begin(), usageArray_.begin() + static_cast<long>(count));
    log::verbose("SCREENTIME: usage of ", profileID_, ": ", count, " intervals sent");
}

std::string ScreenTimeUsage::profileID() const { return profileID_; }

std::vector<ScreenTimeUsageData> ScreenTimeUsage::usageArray() const {
    MutexLock lock(mutex_);
    return usageArray_;
}

}  // namespace kavlo
