#include "service/KavloService/Accounts/DailyScreenTime.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/ValueReading.h"

namespace kavlo {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

Data freshLetters() { return Data(DailyScreenTime::kMinutesPerDay, DailyScreenTime::kFreeTime); }

std::vector<std::string> freshUUIDs() {
    return std::vector<std::string>(DailyScreenTime::kMinutesPerDay, DailyScreenTime::kFreeTimeUUID);
}

struct SlotMinutes {
    int begin;
    int end;
};

std::optional<SlotMinutes> slotMinutes(const Value& slot, long utcOffsetSeconds) {
    if (!slot.isDictionary()) return std::nullopt;
    const Value* start = slot.find("start_time");
    const Value* end = slot.find("end_time");
    return SlotMinutes{DailyScreenTime::minuteOfDayForHHMM(start ? integerValue(*start) : 0, utcOffsetSeconds),
                       DailyScreenTime::minuteOfDayForHHMM(end ? integerValue(*end) : 0, utcOffsetSeconds)};
}

// Walks the slots over a 1440-entry table. False (after logging) when a slot ends past the day;
// the entries written before it stay written.
template <class Table, class Entry>
bool paintSlots(Table& table, const Array& slots, const Entry& entry, long utcOffsetSeconds, const char* what) {
    for (const Value& slot : slots) {
        auto m = slotMinutes(slot, utcOffsetSeconds);
        if (!m) continue;
        if (m->end < m->begin) {
            std::fill(table.begin() + m->begin, table.end(), entry);
            std::fill(table.begin(), table.begin() + m->end, entry);
        } else if (m->end > DailyScreenTime::kMinutesPerDay) {
            log::error(what, " Error: screen time overflows current day - st ", m->begin, ", en ", m->end);
            return false;
        } else {
            std::fill(table.begin() + m->begin, table.begin() + m->end, entry);
        }
    }
    return true;
}

bool isBookkeepingKey(std::string_view key) {
    return key == "freetime" || key == "updated_freetime" || key == "mode" || key == "weekDay";
}

std::string categoryOf(const Value& schedule) {
    std::string preset = textValue(schedule.find("preset"));
    std::string name = textValue(schedule.find("name"));
    bool whitelistOnly = textValue(schedule.find("whitelist_only")) == "1";
    if (preset == "1" && (name == "Sleep" || name == "sleep")) return "sleep";
    if (preset == "1" && (name == "School" || name == "school")) return whitelistOnly ? "closed" : "school";
    return whitelistOnly ? "closed" : "open";
}

void applySchedule(DailyScreenTime& record, const std::string& key, const Value& schedule, long utcOffsetSeconds) {
    const Array* slots = schedule.arrayFor("slots");
    if (slots == nullptr || slots->empty()) return;
    record.setUUIDScreenTimeWind(*slots, key, utcOffsetSeconds);
    record.setScreenTimeWind(*slots, categoryOf(schedule), utcOffsetSeconds);
}

}  // namespace

DailyScreenTime::DailyScreenTime(const DailyScreenTime& other) {
    MutexLock lock(other.mutex_);
    allowedMinutes_ = other.allowedMinutes_;
    minuteOfDayData_ = other.minuteOfDayData_;
    minOfDayData_ = other.minOfDayData_;
    uuidMinOfDayData_ = other.uuidMinOfDayData_;
}

DailyScreenTime& DailyScreenTime::operator=(const DailyScreenTime& other) {
    if (this == &other) return *this;
    DailyScreenTime copy(other);
    MutexLock2 lock(mutex_, copy.mutex_);  // the copy is ours alone; held for the analysis
    allowedMinutes_ = std::move(copy.allowedMinutes_);
    minuteOfDayData_ = std::move(copy.minuteOfDayData_);
    minOfDayData_ = std::move(copy.minOfDayData_);
    uuidMinOfDayData_ = std::move(copy.uuidMinOfDayData_);
    return *this;
}

void DailyScreenTime::setScreenTimeWindows(const Array& windows) {
    Data table(kMinutesPerDay, 1);
    for (const Value& window : windows) {
        const Value* startValue = window.find("start");
        const Value* endValue = window.find("end");
        const std::int64_t startSeconds = startValue ? integerValue(*startValue) : 0;
        const std::int64_t endSeconds = endValue ? integerValue(*endValue) : 0;
        const std::int64_t begin = startSeconds / 60;
        const std::int64_t end = endSeconds / 60;
        if (end < 0 || end > kMinutesPerDay) {
            log::error("Error: screen time overflows current day - st ", startSeconds, ", en ", endSeconds);
            return;
        }
        // A start before midnight or after the end writes nothing outside the window's day.
        const std::int64_t from = std::max<std::int64_t>(begin, 0);
        if (from < end) std::fill(table.begin() + from, table.begin() + end, 0);
    }
    MutexLock lock(mutex_);
    minuteOfDayData_ = std::move(table);
}

void DailyScreenTime::resetMinBuffer() {
    MutexLock lock(mutex_);
    minOfDayData_ = freshLetters();
}

void DailyScreenTime::setScreenTimeWind(const Array& slots, std::string_view category, long utcOffsetSeconds) {
    Data work;
    {
        MutexLock lock(mutex_);
        work = minOfDayData_;
    }
    if (work.size() != static_cast<std::size_t>(kMinutesPerDay)) work = freshLetters();
    if (!paintSlots(work, slots, letterForCategory(category), utcOffsetSeconds, "setScreenTimeWind")) return;
    MutexLock lock(mutex_);
    minOfDayData_ = std::move(work);
}

void DailyScreenTime::resetUUIDBuffer() {
    MutexLock lock(mutex_);
    uuidMinOfDayData_ = freshUUIDs();
}

void DailyScreenTime::setUUIDScreenTimeWind(const Array& slots, const std::string& uuid, long utcOffsetSeconds) {
    MutexLock lock(mutex_);
    if (uuidMinOfDayData_.size() != static_cast<std::size_t>(kMinutesPerDay)) uuidMinOfDayData_ = freshUUIDs();
    paintSlots(uuidMinOfDayData_, slots, uuid, utcOffsetSeconds, "setUUIDScreenTimeWind");
}

std::optional<std::uint8_t> DailyScreenTime::minOfDayAt(int minute) const {
    MutexLock lock(mutex_);
    if (minute < 0 || static_cast<std::size_t>(minute) >= minOfDayData_.size()) return std::nullopt;
    return minOfDayData_[static_cast<std::size_t>(minute)];
}

std::optional<std::string> DailyScreenTime::uuidMinOfDayAt(int minute) const {
    MutexLock lock(mutex_);
    if (minute < 0 || static_cast<std::size_t>(minute) >= uuidMinOfDayData_.size()) return std::nullopt;
    return uuidMinOfDayData_[static_cast<std::size_t>(minute)];
}

Value DailyScreenTime::allowedMinutes() const {
    MutexLock lock(mutex_);
    return allowedMinutes_;
}
void DailyScreenTime::setAllowedMinutes(Value v) {
    MutexLock lock(mutex_);
    allowedMinutes_ = std::move(v);
}
Data DailyScreenTime::minuteOfDayData() const {
    MutexLock lock(mutex_);
    return minuteOfDayData_;
}
void DailyScreenTime::setMinuteOfDayData(Data v) {
    MutexLock lock(mutex_);
    minuteOfDayData_ = std::move(v);
}
Data DailyScreenTime::minOfDayData() const {
    MutexLock lock(mutex_);
    return minOfDayData_;
}
void DailyScreenTime::setMinOfDayData(Data v) {
    MutexLock lock(mutex_);
    minOfDayData_ = std::move(v);
}
std::vector<std::string> DailyScreenTime::uuidMinOfDayData() const {
    MutexLock lock(mutex_);
    return uuidMinOfDayData_;
}
void DailyScreenTime::setUuidMinOfDayData(std::vector<std::string> v) {
    MutexLock lock(mutex_);
    uuidMinOfDayData_ = std::move(v);
}

std::uint8_t DailyScreenTime::letterForCategory(std::string_view category) {
    if (category == "sleep") return kSleep;
    if (category == "school") return kSchool;
    if (category == "closed") return kClosed;
    if (category == "open") return kOpen;
    return kFreeTime;
}

int DailyScreenTime::minuteOfDayForHHMM(std::int64_t hhmm, long utcOffsetSeconds) {
    // Far beyond any day either way; keeps the arithmetic below from overflowing.
    hhmm = std::clamp<std::int64_t>(hhmm, -(INT64_C(1) << 40), INT64_C(1) << 40);
    const std::int64_t seconds = (hhmm / 100) * 3600 + (hhmm % 100) * 60 + utcOffsetSeconds;
    const std::int64_t ofDay = ((seconds % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
    return static_cast<int>(ofDay / 60);
}

long DailyScreenTime::utcOffsetForWeekday(int weekday, double nowUnix) {
    const LocalDateTime today = LocalTime::partsAtUnix(nowUnix);
    const int ahead = (((weekday - today.weekday) % 7) + 7) % 7;
    return LocalTime::utcOffsetOnDay(today.year, today.month, today.day + ahead);
}

std::shared_ptr<DailyScreenTime> DailyScreenTime::fromWeekdayDictionary(const Dictionary& weekday,
                                                                        long utcOffsetSeconds) {
    auto record = std::make_shared<DailyScreenTime>();
    record->resetUUIDBuffer();
    record->resetMinBuffer();
    // Overlapping schedules: the later one wins, so the order is fixed (the map's sorted keys)
    // and the lunch break comes after the school schedule it interrupts.
    for (const auto& [key, schedule] : weekday) {
        if (isBookkeepingKey(key) || key == kSchoolLunchKey) continue;
        applySchedule(*record, key, schedule, utcOffsetSeconds);
    }
    if (auto lunch = weekday.find(kSchoolLunchKey); lunch != weekday.end()) {
        applySchedule(*record, lunch->first, lunch->second, utcOffsetSeconds);
    }
    return record;
}

std::vector<std::shared_ptr<DailyScreenTime>> DailyScreenTime::fromWeekdayDictionaries(const Array& weekdays,
                                                                                       double nowUnix) {
    std::vector<std::shared_ptr<DailyScreenTime>> records;
    if (weekdays.empty()) return records;
    // Each dictionary goes where its "weekDay" says, whatever its position; a day the plan does
    // not name has no schedule.
    records.resize(7);
    for (const Value& element : weekdays) {
        const Dictionary* day = element.asDictionary();
        const Value* named = day ? element.find("weekDay") : nullptr;
        const std::int64_t weekday = named ? integerValue(*named) : 0;
        if (weekday < 1 || weekday > 7 || records[static_cast<std::size_t>(weekday - 1)]) {
            log::info("DailyScreenTime: a weekday entry without a day of its own is skipped");
            continue;
        }
        const long offset = utcOffsetForWeekday(static_cast<int>(weekday), nowUnix);
        records[static_cast<std::size_t>(weekday - 1)] = fromWeekdayDictionary(*day, offset);
    }
    for (auto& record : records) {
        if (!record) record = fromWeekdayDictionary(Dictionary{}, 0);
    }
    return records;
}

}  // namespace kavlo
