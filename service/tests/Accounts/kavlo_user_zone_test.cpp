// The minute tables' time-zone rules on the account: each table has the UTC offset of the day it
// stands for, and the tables are rebuilt when the offsets of the coming week change. Registered
// once per time zone (see service/CMakeLists.txt): the oracles read the zone through LocalTime,
// never a fixed offset.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

Value slot(std::int64_t start, std::int64_t end) { return Value(Dictionary{{"start_time", start}, {"end_time", end}}); }

// The local minute of the instant `hhmm` UTC on the UTC date of `unixDay`.
int localMinuteOf(double unixDay, int hhmm) {
    const double instant = std::floor(unixDay / 86400) * 86400 + (hhmm / 100) * 3600 + (hhmm % 100) * 60;
    const LocalDateTime local = LocalTime::partsAtUnix(instant);
    return local.hour * 60 + local.minute;
}

// --- The tables and the zone --------------------------------------------------------------------

// A plan of seven days, each with one schedule from 10:00 to 11:00 UTC.
Array sevenDayPlan() {
    Array plan;
    for (int d = 1; d <= 7; ++d) {
        plan.emplace_back(Dictionary{
            {"weekDay", std::to_string(d)},
            {"k",
             Dictionary{
                 {"preset", "1"}, {"name", "Sleep"}, {"whitelist_only", "0"}, {"slots", Array{slot(1000, 1100)}}}}});
    }
    return plan;
}

// The first local minute the table puts under the schedule.
int firstScheduledMinute(const DailyScreenTimePtr& table) {
    for (int m = 0; m < DailyScreenTime::kMinutesPerDay; ++m) {
        if (table->minOfDayAt(m) == std::optional<std::uint8_t>('s')) return m;
    }
    return -1;
}

TEST(KavloUserZoneTest, TablesUseTheOffsetOfTheirOwnDayAndAreRebuiltWhenTheWeeksOffsetsChange) {
    // Days around the clock changes of both hemispheres, 23- and 25-hour days among them.
    struct Day {
        int year, month, day;
    };
    const Day days[] = {{2024, 3, 31}, {2024, 10, 27}, {2024, 3, 10}, {2024, 11, 3},
                        {2024, 4, 7},  {2024, 10, 6},  {2024, 6, 15}};
    for (const Day& d : days) {
        const double before = LocalTime::unixFromLocal(d.year, d.month, d.day, 12) - 3 * 86400;
        const double target = LocalTime::unixFromLocal(d.year, d.month, d.day, 12);
        SCOPED_TRACE(std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) + " " +
                     LocalTime::timeZoneName() + " day of " + std::to_string(LocalTime::dayLengthSeconds(target)));
        auto clock = std::make_shared<ManualClock>(before);
        auto user =
            std::make_shared<KavloUser>(nullptr, nullptr, nullptr, nullptr, nullptr, test::noLocalAccounts(), clock);
        auto profile = test::makeProfile("kid-1", std::nullopt);
        profile->setDailySchedulesInformation(sevenDayPlan());
        user->setProfiles(KavloUser::ProfileStore{{"kid-1", profile}});
        EXPECT_TRUE(user->rebuildScreenTimeTablesIfOffsetsChanged()) << "never built by the account yet";
        EXPECT_FALSE(user->rebuildScreenTimeTablesIfOffsetsChanged());

        // Built three days ahead: the target day's table has that day's offset already.
        const int weekday = LocalTime::partsAtUnix(target).weekday;
        const int expected = localMinuteOf(target, 1000);
        EXPECT_EQ(firstScheduledMinute(profile->dailyScTimes()[static_cast<std::size_t>(weekday - 1)]), expected);

        // The day before `before` is built for a week later; once the clock is past it, its table
        // follows the new week's offset, and a rebuild happens only when an offset differs.
        const int beforeWeekday = LocalTime::partsAtUnix(before).weekday;
        const long oldOffset = LocalTime::utcOffsetAtUnix(before);
        const long newOffset = LocalTime::utcOffsetAtUnix(before + 7 * 86400);
        clock->setWallTime(before + 86400);
        // No offset of the week changed by moving one day within it unless the eighth day differs.
        const bool changed = user->rebuildScreenTimeTablesIfOffsetsChanged();
        EXPECT_EQ(changed, oldOffset != newOffset);
        EXPECT_EQ(firstScheduledMinute(profile->dailyScTimes()[static_cast<std::size_t>(beforeWeekday - 1)]),
                  localMinuteOf(before + 7 * 86400, 1000));
    }
}

TEST(KavloUserZoneTest, AZoneChangeRebuildsTheTables) {
    const char* previous = std::getenv("TZ");
    const std::string restore = previous ? previous : "";
    auto clock = std::make_shared<ManualClock>(1.72e9);
    auto user =
        std::make_shared<KavloUser>(nullptr, nullptr, nullptr, nullptr, nullptr, test::noLocalAccounts(), clock);
    auto profile = test::makeProfile("kid-1", std::nullopt);
    profile->setDailySchedulesInformation(sevenDayPlan());
    user->setProfiles(KavloUser::ProfileStore{{"kid-1", profile}});
    user->rebuildScreenTimeTablesIfOffsetsChanged();
    // Kathmandu's +05:45 is no other test zone's offset.
    const std::string other = LocalTime::timeZoneName() == "Asia/Kathmandu" ? "America/St_Johns" : "Asia/Kathmandu";
    ::setenv("TZ", other.c_str(), 1);
    LocalTime::reloadTimeZone();
    EXPECT_TRUE(user->rebuildScreenTimeTablesIfOffsetsChanged());
    const int weekday = LocalTime::partsAtUnix(1.72e9).weekday;
    EXPECT_EQ(firstScheduledMinute(profile->dailyScTimes()[static_cast<std::size_t>(weekday - 1)]),
              localMinuteOf(1.72e9, 1000));
    if (previous) {
        ::setenv("TZ", restore.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    LocalTime::reloadTimeZone();
}

}  // namespace
}  // namespace kavlo
