#pragma once

// One weekday of a child's screen-time plan as per-minute tables of the local day (index
// hour * 60 + minute, 0 to 1439): the schedule letter of each minute, the UUID of the schedule
// covering it, and the device-management table (1 allowed, 0 blocked).
//
// Schedule slots arrive as HHMM times of day in UTC. They are turned into local minutes with the
// UTC offset in force on the date the table stands for, so a summer table is not an hour off.
//
// A record is built privately and then published; its tables may be read from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/base/Value.h"

namespace kavlo {

class DailyScreenTime {
public:
    static constexpr int kMinutesPerDay = 1440;
    // Schedule letters of the minute table.
    static constexpr std::uint8_t kSleep = 's';
    static constexpr std::uint8_t kSchool = 'w';
    static constexpr std::uint8_t kClosed = 'c';
    static constexpr std::uint8_t kOpen = 'o';
    static constexpr std::uint8_t kFreeTime = 'f';
    // The UUID of a minute that no schedule covers.
    static constexpr const char* kFreeTimeUUID = "freetime";
    // The lunch break of a school day: applied after every other schedule of the day.
    static constexpr const char* kSchoolLunchKey = "school_lunch_freetime_uuid";

    DailyScreenTime() = default;
    DailyScreenTime(const DailyScreenTime& other);
    DailyScreenTime& operator=(const DailyScreenTime& other);

    // Device-management windows ({"start", "end"}: seconds from midnight) rebuild the allowed
    // table: 1 everywhere, 0 inside each window. A window ending past the day (or before 0) is
    // logged and leaves the table as it was.
    void setScreenTimeWindows(const Array& windows);

    // The letter table becomes 1440 times 'f'.
    void resetMinBuffer();
    // Paints the category's letter ("sleep", "school", "closed", "open"; anything else 'f') over
    // the slots ({"start_time", "end_time"} HHMM in UTC). A slot whose end comes before its start
    // runs past midnight.
    void setScreenTimeWind(const Array& slots, std::string_view category, long utcOffsetSeconds);
    // The UUID table becomes 1440 times "freetime".
    void resetUUIDBuffer();
    // Writes the schedule's UUID over the slots, as setScreenTimeWind.
    void setUUIDScreenTimeWind(const Array& slots, const std::string& uuid, long utcOffsetSeconds);

    // Copies of the tables (empty until made).
    Data minuteOfDay() const { return minuteOfDayData(); }
    Data minOfDay() const { return minOfDayData(); }
    std::vector<std::string> uuidMinOfDay() const { return uuidMinOfDayData(); }
    // One minute (0 to 1439) of the letter and UUID tables; none outside the day or when the
    // table was never made.
    std::optional<std::uint8_t> minOfDayAt(int minute) const;
    std::optional<std::string> uuidMinOfDayAt(int minute) const;

    Value allowedMinutes() const;
    void setAllowedMinutes(Value v);
    Data minuteOfDayData() const;
    void setMinuteOfDayData(Data v);
    Data minOfDayData() const;
    void setMinOfDayData(Data v);
    std::vector<std::string> uuidMinOfDayData() const;
    void setUuidMinOfDayData(std::vector<std::string> v);

    // The schedule letter of a category text (case matters: "Sleep" is free time).
    static std::uint8_t letterForCategory(std::string_view category);
    // The local minute of an HHMM time of day in UTC under the given offset. The minutes part
    // is not limited to 59 (0760 is 08:00) and 2400 is the same minute as 0000.
    static int minuteOfDayForHHMM(std::int64_t hhmm, long utcOffsetSeconds);
    // The UTC offset in force on the date (today or the next six days) that falls on `weekday`
    // (1 = Sunday ... 7 = Saturday), in the system time zone.
    static long utcOffsetForWeekday(int weekday, double nowUnix);

    // One weekday record from a weekday dictionary: every schedule dictionary in it (keys other
    // than "freetime", "updated_freetime", "mode", "weekDay") with slots, in sorted key order
    // and the school lunch last, written into both tables with its category.
    static std::shared_ptr<DailyScreenTime> fromWeekdayDictionary(const Dictionary& weekday, long utcOffsetSeconds);
    // The seven records of a week (Sunday first) from its weekday dictionaries, each placed by
    // its "weekDay" ("1" Sunday to "7") and converted with the offset of the coming date on that
    // weekday as seen from `nowUnix`. A day no dictionary names gets a record without schedules;
    // an empty plan gives no records.
    static std::vector<std::shared_ptr<DailyScreenTime>> fromWeekdayDictionaries(const Array& weekdays, double nowUnix);

private:
    mutable Mutex mutex_;
    Value allowedMinutes_ GUARDED_BY(mutex_);
    Data minuteOfDayData_ GUARDED_BY(mutex_);
    Data minOfDayData_ GUARDED_BY(mutex_);
    std::vector<std::string> uuidMinOfDayData_ GUARDED_BY(mutex_);
};

using DailyScreenTimePtr = std::shared_ptr<DailyScreenTime>;

}  // namespace kavlo
