// Runs once per time zone (TZ set by CTest, each zone in its own process); each case applies to
// the zone in force. Expected instants were worked out with an independent tz implementation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/LocalTime.h"

using namespace kavlo;

namespace {

// TZ when CTest set it, else the system's zone (so the plain run checks the machine's own).
std::string zoneInForce() {
    const char* tz = std::getenv("TZ");
    std::string zone = tz ? tz : LocalTime::timeZoneName();
    if (zone == "Etc/UTC" || zone == "Etc/Universal" || zone == "Universal" || zone == "Zulu") zone = "UTC";
    return zone;
}

struct DayCase {
    const char* zone;
    int year, month, day;
    double start;  // first instant of the local day
    double next;   // first instant of the next local day
    int weekday;   // 1 = Sunday
    const char* what;
};

const std::vector<DayCase> kDays = {
    {"Europe/Berlin", 2024, 3, 31, 1711839600, 1711922400, 1, "23-hour day"},
    {"Europe/Berlin", 2024, 10, 27, 1729980000, 1730070000, 1, "25-hour day"},
    {"Europe/Berlin", 2024, 6, 12, 1718143200, 1718229600, 4, "plain summer day"},
    {"America/New_York", 2024, 3, 10, 1710046800, 1710129600, 1, "23-hour day"},
    {"America/New_York", 2024, 11, 3, 1730606400, 1730696400, 1, "25-hour day"},
    {"America/New_York", 2024, 6, 12, 1718164800, 1718251200, 4, "plain summer day"},
    {"Australia/Lord_Howe", 2024, 4, 7, 1712408400, 1712496600, 1, "24.5-hour day"},
    {"Australia/Lord_Howe", 2024, 10, 6, 1728135000, 1728219600, 1, "23.5-hour day"},
    {"Australia/Lord_Howe", 2024, 6, 12, 1718112600, 1718199000, 4, "plain winter day"},
    // Midnight itself is skipped here (00:00 becomes 01:00), and repeated at the fall-back.
    {"America/Sao_Paulo", 2018, 11, 4, 1541300400, 1541383200, 1, "day starting at 01:00"},
    {"America/Sao_Paulo", 2018, 11, 3, 1541214000, 1541300400, 7, "day before a skipped midnight"},
    {"America/Sao_Paulo", 2019, 2, 16, 1550282400, 1550372400, 7, "25-hour day ending in a repeat"},
    {"UTC", 2024, 2, 29, 1709164800, 1709251200, 5, "leap day"},
    {"UTC", 2024, 3, 31, 1711843200, 1711929600, 1, "day Europe changes"},
};

std::vector<DayCase> casesForZone() {
    std::vector<DayCase> out;
    for (const auto& c : kDays)
        if (zoneInForce() == c.zone) out.push_back(c);
    return out;
}

#define SKIP_WITHOUT_CASES(cases) \
    if ((cases).empty()) GTEST_SKIP() << "no cases for TZ=" << zoneInForce()

TEST(LocalTime, ZoneNameIsTheOneInForce) {
    const char* tz = std::getenv("TZ");
    if (!tz) GTEST_SKIP() << "TZ not set";
    EXPECT_EQ(LocalTime::timeZoneName(), tz);
}

// Every instant of a day, near its ends and near the clock change, gives the same day bounds.
TEST(LocalTime, DayBoundsByCalendarOnShortAndLongDays) {
    auto cases = casesForZone();
    SKIP_WITHOUT_CASES(cases);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.what);
        const double length = c.next - c.start;
        for (double probe :
             {c.start, c.start + 1, c.start + 2 * 3600 + 1800, c.start + length / 2, c.next - 1, c.next - 0.25}) {
            SCOPED_TRACE(probe);
            EXPECT_EQ(LocalTime::startOfDayUnix(probe), c.start);
            EXPECT_EQ(LocalTime::nextMidnightUnix(probe), c.next);
            EXPECT_EQ(LocalTime::endOfDayUnix(probe), c.next - 1);
            EXPECT_EQ(LocalTime::dayLengthSeconds(probe), length);
        }
        // The bounds belong to the right dates.
        auto first = LocalTime::partsAtUnix(c.start);
        EXPECT_EQ(first.year, c.year);
        EXPECT_EQ(first.month, c.month);
        EXPECT_EQ(first.day, c.day);
        EXPECT_EQ(first.weekday, c.weekday);
        auto last = LocalTime::partsAtUnix(c.next - 1);
        EXPECT_EQ(last.day, c.day);
        EXPECT_EQ(last.hour, 23);
        EXPECT_EQ(last.minute, 59);
        EXPECT_EQ(last.second, 59);
        EXPECT_NE(LocalTime::partsAtUnix(c.next).day, c.day);
        EXPECT_NE(LocalTime::partsAtUnix(c.start - 1).day, c.day);
        // And the date itself maps to the day's first instant.
        EXPECT_EQ(LocalTime::unixFromLocal(c.year, c.month, c.day), c.start);
    }
}

TEST(LocalTime, NextMidnightChainsOverAChangeWithoutDrift) {
    auto cases = casesForZone();
    SKIP_WITHOUT_CASES(cases);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.what);
        // From three days earlier, stepping midnight to midnight lands on each day's start, one
        // date at a time, and then exactly on this day's.
        double t = LocalTime::startOfDayUnix(c.start - 3 * 86400 + 7200);
        int prevDay = LocalTime::partsAtUnix(t).day;
        for (int i = 0; i < 3; ++i) {
            t = LocalTime::nextMidnightUnix(t);
            EXPECT_EQ(LocalTime::startOfDayUnix(t), t) << "step " << i;
            EXPECT_NE(LocalTime::partsAtUnix(t).day, prevDay) << "step " << i;
            EXPECT_NE(LocalTime::partsAtUnix(t - 1).day, LocalTime::partsAtUnix(t).day) << "step " << i;
            prevDay = LocalTime::partsAtUnix(t).day;
        }
        EXPECT_EQ(t, c.start);
        EXPECT_EQ(LocalTime::nextMidnightUnix(t), c.next);
    }
}

struct WallCase {
    const char* zone;
    int year, month, day, hour, minute;
    double expected;
    const char* what;
};

TEST(LocalTime, WallTimesInGapsMoveForwardAndRepeatsTakeTheFirst) {
    const std::vector<WallCase> all = {
        {"Europe/Berlin", 2024, 3, 31, 2, 30, 1711848600, "skipped 02:30 reads 03:30"},
        {"Europe/Berlin", 2024, 10, 27, 2, 30, 1729989000, "repeated 02:30, first"},
        {"America/New_York", 2024, 3, 10, 2, 30, 1710055800, "skipped 02:30 reads 03:30"},
        {"America/New_York", 2024, 11, 3, 1, 30, 1730611800, "repeated 01:30, first"},
        {"Australia/Lord_Howe", 2024, 10, 6, 2, 15, 1728143100, "skipped 02:15 reads 02:45"},
        {"Australia/Lord_Howe", 2024, 4, 7, 1, 45, 1712414700, "repeated 01:45, first"},
        {"America/Sao_Paulo", 2018, 11, 4, 0, 30, 1541302200, "skipped 00:30 reads 01:30"},
        {"America/Sao_Paulo", 2019, 2, 16, 23, 30, 1550367000, "repeated 23:30, first"},
        {"UTC", 2024, 1, 32, 0, 0, 1706745600, "day 32 carries into February"},
        {"UTC", 2023, 13, 1, 0, 1440, 1704153600, "month 13 and minute 1440 carry over"},
    };
    std::vector<WallCase> cases;
    for (const auto& c : all)
        if (zoneInForce() == c.zone) cases.push_back(c);
    SKIP_WITHOUT_CASES(cases);
    for (const auto& c : cases)
        EXPECT_EQ(LocalTime::unixFromLocal(c.year, c.month, c.day, c.hour, c.minute), c.expected) << c.what;
}

TEST(LocalTime, OffsetsAtInstantsAndOnDays) {
    struct Case {
        const char* zone;
        long winter;  // offset on 15 January 2024
        long summer;  // offset on 15 July 2024
    };
    const std::vector<Case> all = {
        {"Europe/Berlin", 3600, 7200},
        {"America/New_York", -18000, -14400},
        {"Australia/Lord_Howe", 39600, 37800},
        {"America/Sao_Paulo", -10800, -10800},
        {"UTC", 0, 0},
    };
    bool ran = false;
    for (const auto& c : all) {
        if (zoneInForce() != c.zone) continue;
        ran = true;
        EXPECT_EQ(LocalTime::utcOffsetOnDay(2024, 1, 15), c.winter);
        EXPECT_EQ(LocalTime::utcOffsetOnDay(2024, 7, 15), c.summer);
        double noonJanuary = LocalTime::unixFromLocal(2024, 1, 15, 12);
        EXPECT_EQ(LocalTime::utcOffsetAtUnix(noonJanuary), c.winter);
        EXPECT_EQ(LocalTime::partsAtUnix(noonJanuary).utcOffsetSeconds, c.winter);
        EXPECT_EQ(LocalTime::partsAtUnix(noonJanuary).hour, 12);
    }
    if (!ran) GTEST_SKIP() << "no cases for TZ=" << zoneInForce();
}

// A zone change reaches readers only after reloadTimeZone(); readers on other threads never
// see a torn zone meanwhile.
TEST(LocalTime, ReloadPicksUpAChangedZone) {
    const double t = 1718193600;  // 2024-06-12 12:00 UTC, no zone of ours changes that day
    const long before = LocalTime::utcOffsetAtUnix(t);

    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                long off = LocalTime::utcOffsetAtUnix(t);
                double day = LocalTime::dayLengthSeconds(t);
                if ((off != before && off != 32400) || day != 86400) ++badReads;
            }
        });
    setenv("TZ", "Asia/Tokyo", 1);
    LocalTime::reloadTimeZone();
    EXPECT_EQ(LocalTime::utcOffsetAtUnix(t), 32400);
    EXPECT_EQ(LocalTime::timeZoneName(), "Asia/Tokyo");
    EXPECT_EQ(LocalTime::startOfDayUnix(t), 1718118000);  // 2024-06-12 00:00 in Tokyo
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(badReads, 0);
}

}  // namespace
