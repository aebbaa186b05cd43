// Per-minute schedule tables. Registered once more per time zone (TZ in each process's
// environment): the zone-dependent cases work out their expectations from the zone in force.

#include "service/KavloService/Accounts/DailyScreenTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"

namespace kavlo {
namespace {

constexpr int kDay = DailyScreenTime::kMinutesPerDay;

Value slot(std::int64_t start, std::int64_t end) { return dict({{"start_time", start}, {"end_time", end}}); }

Value schedule(Value preset, const char* name, Value whitelistOnly, Array slots) {
    return dict({{"time_limit", "3600"},
                 {"mode", "daily"},
                 {"preset", std::move(preset)},
                 {"name", name},
                 {"whitelist_only", std::move(whitelistOnly)},
                 {"slots", std::move(slots)}});
}

// The minutes [from, to) of a table that hold `letter`, as ranges, for readable failures.
std::string rangesOf(const Data& table, std::uint8_t letter) {
    std::string out;
    for (int m = 0; m < static_cast<int>(table.size()); ++m) {
        if (table[static_cast<std::size_t>(m)] != letter) continue;
        int end = m;
        while (end + 1 < static_cast<int>(table.size()) && table[static_cast<std::size_t>(end + 1)] == letter) ++end;
        out += (out.empty() ? "" : ",") + std::to_string(m) + "-" + std::to_string(end);
        m = end;
    }
    return out;
}

std::string rangesOf(const std::vector<std::string>& table, const std::string& uuid) {
    Data marks(table.size(), 0);
    for (std::size_t i = 0; i < table.size(); ++i) marks[i] = table[i] == uuid ? 1 : 0;
    return rangesOf(marks, 1);
}

struct LogCapture {
    LogCapture() {
        log::resetSinks();
        log::addCallbackSink([this](log::Level level, const std::string& line) {
            std::lock_guard lock(mutex);
            if (level == log::kError) errors.push_back(line);
        });
    }
    ~LogCapture() { log::resetSinks(); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::mutex mutex;
    std::vector<std::string> errors;
};

TEST(DailyScreenTimeTest, SlotsBecomeLocalMinutesWithTheGivenOffset) {
    struct Case {
        const char* what;
        std::int64_t start, end;
        long offset;
        const char* minutes;  // inclusive ranges written
    };
    const Case cases[] = {
        {"overnight at UTC", 2200, 600, 0, "0-359,1320-1439"},
        {"UTC+01:00", 800, 900, 3600, "540-599"},
        {"UTC+05:45", 0, 15, 20700, "345-359"},
        {"UTC-03:30 runs past midnight", 200, 400, -12600, "0-29,1350-1439"},
        {"minutes above 59 carry", 760, 900, 0, "480-539"},
        {"2400 is midnight: to the end of the day", 2300, 2400, 0, "1380-1439"},
        {"equal start and end", 1000, 1000, 0, ""},
        {"whole day 0000 to 2400 writes nothing", 0, 2400, 0, ""},
        {"the last minute", 2359, 0, 0, "1439-1439"},
    };
    for (const auto& c : cases) {
        DailyScreenTime day;
        day.resetMinBuffer();
        day.resetUUIDBuffer();
        day.setScreenTimeWind(Array{slot(c.start, c.end)}, "sleep", c.offset);
        day.setUUIDScreenTimeWind(Array{slot(c.start, c.end)}, "sched-1", c.offset);
        EXPECT_EQ(rangesOf(day.minOfDay(), 's'), c.minutes) << c.what;
        // Both tables use the same zone and offset.
        EXPECT_EQ(rangesOf(day.uuidMinOfDay(), "sched-1"), c.minutes) << c.what;
    }
}

TEST(DailyScreenTimeTest, SlotTimesMayArriveAsText) {
    DailyScreenTime day;
    day.resetMinBuffer();
    day.setScreenTimeWind(Array{Value(dict({{"start_time", "0800"}, {"end_time", 900.0}}))}, "school", 0);
    EXPECT_EQ(rangesOf(day.minOfDay(), 'w'), "480-539");
}

TEST(DailyScreenTimeTest, CategoryLettersAndLaterSlotsOverwriteEarlierOnes) {
    struct Case {
        const char* category;
        std::uint8_t letter;
    };
    for (const auto& c : {Case{"sleep", 's'}, Case{"school", 'w'}, Case{"closed", 'c'}, Case{"open", 'o'},
                          Case{"Sleep", 'f'}, Case{"", 'f'}}) {
        EXPECT_EQ(DailyScreenTime::letterForCategory(c.category), c.letter) << c.category;
    }
    DailyScreenTime day;
    day.resetMinBuffer();
    day.setScreenTimeWind(Array{slot(800, 1200)}, "school", 0);
    day.setScreenTimeWind(Array{slot(1000, 1100), slot(1030, 1130)}, "open", 0);
    EXPECT_EQ(rangesOf(day.minOfDay(), 'w'), "480-599,690-719");
    EXPECT_EQ(rangesOf(day.minOfDay(), 'o'), "600-689");
    EXPECT_EQ(rangesOf(day.minOfDay(), 'f'), "0-479,720-1439");
}

TEST(DailyScreenTimeTest, WeekdayRecordCategoriesAndTheLunchBreakAppliedLast) {
    // A school schedule whose key sorts after the lunch key: sorted order alone would let it
    // paint over the lunch break.
    Dictionary weekday = dict({
        {"weekDay", "2"},
        {"freetime", "7200"},
        {"updated_freetime", "-1"},
        {"mode", "daily"},
        {"u-school", schedule("1", "School", "0", Array{slot(800, 1500)})},
        {"school_lunch_freetime_uuid", schedule("0", "school_lunch_freetime", "0", Array{slot(1100, 1200)})},
        {"a-sleep", schedule(1, "sleep", 0, Array{slot(2100, 600)})},
        {"b-homework", schedule("0", "Homework", "1", Array{slot(1600, 1700)})},
        {"c-empty", schedule("1", "Sleep", "0", Array{})},
        {"d-no-slots", Value(dict({{"preset", "1"}, {"name", "Sleep"}}))},
    });
    auto record = DailyScreenTime::fromWeekdayDictionary(weekday, 0);
    const Data letters = record->minOfDay();
    ASSERT_EQ(letters.size(), static_cast<std::size_t>(kDay));
    EXPECT_EQ(rangesOf(letters, 's'), "0-359,1260-1439");
    EXPECT_EQ(rangesOf(letters, 'w'), "480-659,720-899");
    EXPECT_EQ(rangesOf(letters, 'o'), "660-719");
    EXPECT_EQ(rangesOf(letters, 'c'), "960-1019");
    const auto uuids = record->uuidMinOfDay();
    EXPECT_EQ(rangesOf(uuids, "u-school"), "480-659,720-899");
    EXPECT_EQ(rangesOf(uuids, "school_lunch_freetime_uuid"), "660-719");
    EXPECT_EQ(rangesOf(uuids, "a-sleep"), "0-359,1260-1439");
    EXPECT_EQ(rangesOf(uuids, DailyScreenTime::kFreeTimeUUID), "360-479,900-959,1020-1259");
    EXPECT_EQ(record->minOfDayAt(700), std::optional<std::uint8_t>('o'));
    EXPECT_EQ(record->uuidMinOfDayAt(700), std::optional<std::string>("school_lunch_freetime_uuid"));
    EXPECT_FALSE(record->minOfDayAt(kDay));
    EXPECT_FALSE(record->uuidMinOfDayAt(-1));
}

TEST(DailyScreenTimeTest, ScheduleCategoryRules) {
    struct Case {
        Value preset;
        const char* name;
        Value whitelistOnly;
        std::uint8_t letter;
    };
    const Case cases[] = {
        {"1", "Sleep", "0", 's'},  {"1", "sleep", "1", 's'},  {"1", "School", "0", 'w'},
        {"1", "school", "1", 'c'}, {"1", "SCHOOL", "0", 'o'}, {"0", "Sleep", "0", 'o'},
        {"0", "School", "1", 'c'}, {1, "Sleep", 0, 's'},      {"1", "Evening", "0", 'o'},
    };
    for (const auto& c : cases) {
        Dictionary weekday = dict({{"k", schedule(c.preset, c.name, c.whitelistOnly, Array{slot(100, 200)})}});
        auto record = DailyScreenTime::fromWeekdayDictionary(weekday, 0);
        EXPECT_EQ(record->minOfDayAt(60), std::optional<std::uint8_t>(c.letter)) << c.name;
    }
}

TEST(DailyScreenTimeTest, DeviceManagementWindows) {
    LogCapture capture;
    DailyScreenTime day;
    day.setScreenTimeWindows(
        Array{Value(dict({{"start", 3600}, {"end", 7200}})), Value(dict({{"start", 82800}, {"end", 86400}}))});
    Data table = day.minuteOfDay();
    ASSERT_EQ(table.size(), static_cast<std::size_t>(kDay));
    EXPECT_EQ(rangesOf(table, 0), "60-119,1380-1439");

    // Past the end of the day: logged with the raw seconds, and the table stays as it was.
    day.setScreenTimeWindows(
        Array{Value(dict({{"start", 0}, {"end", 600}})), Value(dict({{"start", 0}, {"end", 90000}}))});
    EXPECT_EQ(day.minuteOfDay(), table);
    day.setScreenTimeWindows(Array{Value(dict({{"start", 0}, {"end", -60}}))});
    EXPECT_EQ(day.minuteOfDay(), table);
    auto errors = capture.lines();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Error: screen time overflows current day - st 0, en 90000");
    EXPECT_EQ(errors[1], "Error: screen time overflows current day - st 0, en -60");

    // A start before midnight or after its end stays inside the table.
    day.setScreenTimeWindows(
        Array{Value(dict({{"start", -600}, {"end", 120}})), Value(dict({{"start", 600}, {"end", 300}}))});
    EXPECT_EQ(rangesOf(day.minuteOfDay(), 0), "0-1");
}

// --- The system time zone -----------------------------------------------------------------------

// The UTC HHMM of a local wall time on a date, from the C library's own conversion.
std::int64_t utcHHMMOfLocal(int year, int month, int day, int hour, int minute) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    std::time_t t = std::mktime(&local);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc.tm_hour * 100 + utc.tm_min;
}

// A week of weekday dictionaries, each with one "sleep" schedule of the given slots.
Array weekWith(const Array& slots) {
    Array week;
    for (int d = 1; d <= 7; ++d) {
        week.emplace_back(dict({{"weekDay", std::to_string(d)}, {"k", schedule("1", "Sleep", "0", slots)}}));
    }
    return week;
}

TEST(DailyScreenTimeZoneTest, TheDaysEdgesLandOnMinutesZeroAndLast) {
    struct Date {
        int year, month, day;
    };
    // A winter and a summer day on both hemispheres.
    for (const Date date : {Date{2024, 1, 15}, Date{2024, 7, 15}}) {
        const double noon = LocalTime::unixFromLocal(date.year, date.month, date.day, 12);
        const int weekday = LocalTime::partsAtUnix(noon).weekday;
        const std::int64_t midnight = utcHHMMOfLocal(date.year, date.month, date.day, 0, 0);
        const std::int64_t halfPast = utcHHMMOfLocal(date.year, date.month, date.day, 0, 30);
        const std::int64_t lateEvening = utcHHMMOfLocal(date.year, date.month, date.day, 23, 30);
        const std::string when =
            std::to_string(date.month) + "/" + std::to_string(date.day) + " in " + LocalTime::timeZoneName();

        auto early = DailyScreenTime::fromWeekdayDictionaries(weekWith(Array{slot(midnight, halfPast)}), noon);
        ASSERT_EQ(early.size(), 7u);
        const auto& first = early[static_cast<std::size_t>(weekday - 1)];
        EXPECT_EQ(first->minOfDayAt(0), std::optional<std::uint8_t>('s')) << when;
        EXPECT_EQ(first->minOfDayAt(29), std::optional<std::uint8_t>('s')) << when;
        EXPECT_EQ(first->minOfDayAt(30), std::optional<std::uint8_t>('f')) << when;
        EXPECT_EQ(first->minOfDayAt(1439), std::optional<std::uint8_t>('f')) << when;
        EXPECT_EQ(first->uuidMinOfDayAt(0), std::optional<std::string>("k")) << when;
        EXPECT_EQ(first->uuidMinOfDayAt(1439), std::optional<std::string>("freetime")) << when;

        auto late = DailyScreenTime::fromWeekdayDictionaries(weekWith(Array{slot(lateEvening, midnight)}), noon);
        const auto& last = late[static_cast<std::size_t>(weekday - 1)];
        EXPECT_EQ(last->minOfDayAt(1439), std::optional<std::uint8_t>('s')) << when;
        EXPECT_EQ(last->minOfDayAt(1410), std::optional<std::uint8_t>('s')) << when;
        EXPECT_EQ(last->minOfDayAt(1409), std::optional<std::uint8_t>('f')) << when;
        EXPECT_EQ(last->minOfDayAt(0), std::optional<std::uint8_t>('f')) << when;
        EXPECT_EQ(last->uuidMinOfDayAt(1439), std::optional<std::string>("k")) << when;
        EXPECT_EQ(last->uuidMinOfDayAt(0), std::optional<std::string>("freetime")) << when;
    }
}

// Berlin's rules in this process (each case runs in a process of its own), whatever zone the
// run was registered under.
class BerlinTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) previous_ = tz;
        ::setenv("TZ", "Europe/Berlin", 1);
        LocalTime::reloadTimeZone();
    }
    void TearDown() override {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        LocalTime::reloadTimeZone();
    }

private:
    std::optional<std::string> previous_;
};

TEST_F(BerlinTest, AJulyDayUsesSummerTime) {
    // 06:00 to 07:00 UTC is 08:00 to 09:00 in Berlin in July (UTC+2), not 07:00 (UTC+1).
    const double july = LocalTime::unixFromLocal(2024, 7, 10, 12);  // a Wednesday
    auto week = DailyScreenTime::fromWeekdayDictionaries(weekWith(Array{slot(600, 700)}), july);
    for (const auto& day : week) {
        EXPECT_EQ(rangesOf(day->minOfDay(), 's'), "480-539");
        EXPECT_EQ(rangesOf(day->uuidMinOfDay(), "k"), "480-539");
    }
    const double january = LocalTime::unixFromLocal(2024, 1, 10, 12);
    week = DailyScreenTime::fromWeekdayDictionaries(weekWith(Array{slot(600, 700)}), january);
    EXPECT_EQ(rangesOf(week[0]->minOfDay(), 's'), "420-479");
}

TEST_F(BerlinTest, EachWeekdayTakesTheOffsetOfItsOwnDate) {
    // Saturday 30 March 2024; summer time starts on Sunday the 31st.
    const double saturday = LocalTime::unixFromLocal(2024, 3, 30, 12);
    ASSERT_EQ(LocalTime::partsAtUnix(saturday).weekday, 7);
    auto week = DailyScreenTime::fromWeekdayDictionaries(weekWith(Array{slot(600, 700)}), saturday);
    EXPECT_EQ(rangesOf(week[6]->minOfDay(), 's'), "420-479");  // Saturday, UTC+1
    EXPECT_EQ(rangesOf(week[0]->minOfDay(), 's'), "480-539");  // Sunday, UTC+2
    EXPECT_EQ(rangesOf(week[1]->minOfDay(), 's'), "480-539");  // Monday
}

}  // namespace
}  // namespace kavlo
