#pragma once

// The used time of one screen-time slot (free time, or one schedule) as a list of intervals,
// oldest first; the last one is the interval being counted. Each count closes the open interval
// at the current time and opens the next, so usage goes in steps of the evaluation's period. A
// count more than 120 s after the previous one (the computer was not counted meanwhile) counts
// 60 s. The upload cuts the list at a mark, sends what lies before it and removes that after a
// successful reply. Times are Unix seconds from the injected clock; nothing is kept on disk.
//
// Every operation takes the counter's lock, so it may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"

namespace kavlo {

struct ScreenTimeUsageData {
    double start = 0;  // 0: not started
    double end = 0;    // 0: not ended yet

    friend bool operator==(const ScreenTimeUsageData&, const ScreenTimeUsageData&) = default;
};

class ScreenTimeUsage {
public:
    // A count later than this after the previous one is a gap.
    static constexpr double kGapSeconds = 120;
    // What a gap counts.
    static constexpr double kGapCount = 60;

    ScreenTimeUsage(std::vector<ScreenTimeUsageData> usageData, std::string profileID, ClockPtr clock);

    // Seconds to add to the slot's usage since the previous count; never negative.
    double increment();
    // Closes the interval being counted; the seconds it adds.
    double stop();
    // Ends the interval being counted where the last count left it, adding nothing, so time
    // that was not counted (a locked or dark screen) is not counted by the next count either.
    void pause();
    // Cuts the list for an upload: the position of the last interval to send as "%ld" text,
    // "-1" when none is ready.
    std::string mark();
    // Copies of the intervals at positions 0 to the mark; none for "-1". No mark: all of them.
    std::optional<std::vector<ScreenTimeUsageData>> usagesToMark(const std::optional<std::string>& mark) const;
    // Removes the intervals at positions 0 to the mark ("-1" and unreadable marks: nothing).
    void deletetoMark(const std::string& mark);

    std::string profileID() const;
    std::vector<ScreenTimeUsageData> usageArray() const;

private:
    void createNode() REQUIRES(mutex_);
    double stopUsage(double now) REQUIRES(mutex_);
    double startUsage(double now) REQUIRES(mutex_);
    double incrementUsage(double now) REQUIRES(mutex_);
    static std::optional<long> markPosition(const std::string& mark);

    const std::string profileID_;
    const ClockPtr clock_;
    mutable Mutex mutex_;
    std::vector<ScreenTimeUsageData> usageArray_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
