#include "platform/time/LocalTime.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <mutex>

#include "platform/base/Mutex.h"

namespace kavlo {
namespace {

// tzset() swaps glibc's zone tables; readers take the lock shared so none sees a half-swap.
SharedMutex& zoneMutex() {
    static SharedMutex m;
    return m;
}

void ensureZoneLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        WriterLock lock(zoneMutex());
        tzset();
    });
}

// Each public call holds the zone lock shared for all of its work, so one answer never mixes
// two zones; the helpers below expect it held.
class SCOPED_CAPABILITY ZoneReader {
public:
    ZoneReader() ACQUIRE_SHARED(zoneMutex()) {
        ensureZoneLoaded();
        zoneMutex().lock_shared();
    }
    ~ZoneReader() RELEASE() { zoneMutex().unlock_shared(); }
    ZoneReader(const ZoneReader&) = delete;
    ZoneReader& operator=(const ZoneReader&) = delete;
};

std::tm localTm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::time_t toTimeT(double unixSeconds) { return static_cast<std::time_t>(std::floor(unixSeconds)); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long daysFromCivil(long long y, long long m, long long d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    long long year;
    int month;
    int day;
};

Civil civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// The local fields as if they were UTC: seconds since the epoch of the wall-clock reading.
long long wallSeconds(long long year, long long month, long long day, long long hour, long long minute,
                      long long second) {
    long long m0 = month - 1;
    year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
    m0 -= 12 * (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12));
    long long days = daysFromCivil(year, m0 + 1, 1) + (day - 1);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

long long wallSecondsOf(const std::tm& tm) {
    return wallSeconds(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The instant whose local reading is `wall` (seconds as in wallSeconds()).
double instantOfWall(long long wall) {
    // Every offset in force within a day either side; a wall time is valid under an offset when
    // reading the candidate instant back gives the same wall time.
    long long best = LLONG_MAX;
    long offsetBefore = localTm(static_cast<std::time_t>(wall - 86400)).tm_gmtoff;
    long offsetAfter = localTm(static_cast<std::time_t>(wall + 86400)).tm_gmtoff;
    long offsetAt = localTm(static_cast<std::time_t>(wall)).tm_gmtoff;
    for (long off : {offsetBefore, offsetAt, offsetAfter}) {
        long long candidate = wall - off;
        if (wallSecondsOf(localTm(static_cast<std::time_t>(candidate))) == wall && candidate < best) best = candidate;
    }
    if (best != LLONG_MAX) return static_cast<double>(best);
    // Skipped by a change: read it with the offset before the change, which lands as far past
    // the gap's start as the time was.
    return static_cast<double>(wall - offsetBefore);
}

double startOfDay(double unixSeconds) {
    std::tm tm = localTm(toTimeT(unixSeconds));
    return instantOfWall(wallSeconds(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0));
}

double nextMidnight(double unixSeconds) {
    std::tm tm = localTm(toTimeT(unixSeconds));
    // The next calendar date, then its midnight: never "+86400", which is wrong on the days
    // the clock changes.
    Civil next = civilFromDays(daysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) + 1);
    return instantOfWall(wallSeconds(next.year, next.month, next.day, 0, 0, 0));
}

}  // namespace

LocalDateTime LocalTime::partsAtUnix(double unixSeconds) {
    ZoneReader lock;
    std::tm tm = localTm(toTimeT(unixSeconds));
    LocalDateTime p;
    p.year = tm.tm_year + 1900;
    p.month = tm.tm_mon + 1;
    p.day = tm.tm_mday;
    p.hour = tm.tm_hour;
    p.minute = tm.tm_min;
    p.second = tm.tm_sec;
    p.weekday = tm.tm_wday + 1;
    p.dayOfYear = tm.tm_yday + 1;
    p.isDaylightSaving = tm.tm_isdst > 0;
    p.utcOffsetSeconds = tm.tm_gmtoff;
    p.zoneAbbreviation = tm.tm_zone ? tm.tm_zone : "";
    return p;
}

double LocalTime::unixFromLocal(int year, int month, int day, int hour, int minute, int second) {
    ZoneReader lock;
    return instantOfWall(wallSeconds(year, month, day, hour, minute, second));
}

double LocalTime::startOfDayUnix(double unixSeconds) {
    ZoneReader lock;
    return startOfDay(unixSeconds);
}

double LocalTime::nextMidnightUnix(double unixSeconds) {
    ZoneReader lock;
    return nextMidnight(unixSeconds);
}

double LocalTime::endOfDayUnix(double unixSeconds) {
    ZoneReader lock;
    return nextMidnight(unixSeconds) - 1;
}

double LocalTime::dayLengthSeconds(double unixSeconds) {
    ZoneReader lock;
    return nextMidnight(unixSeconds) - startOfDay(unixSeconds);
}

long LocalTime::utcOffsetAtUnix(double unixSeconds) {
    ZoneReader lock;
    return localTm(toTimeT(unixSeconds)).tm_gmtoff;
}

long LocalTime::utcOffsetOnDay(int year, int month, int day) {
    ZoneReader lock;
    return localTm(toTimeT(instantOfWall(wallSeconds(year, month, day, 12, 0, 0)))).tm_gmtoff;
}

std::string LocalTime::timeZoneName() {
    auto fromZoneinfoPath = [](const std::string& path) -> std::string {
        auto at = path.find("zoneinfo/");
        return at == std::string::npos ? std::string() : path.substr(at + 9);
    };
    if (const char* tz = std::getenv("TZ")) {
        std::string name(tz);
        if (!name.empty() && name[0] == ':') name.erase(0, 1);
        if (name.empty()) return "UTC";
        if (name[0] == '/') {
            std::string z = fromZoneinfoPath(name);
            return z.empty() ? name : z;
        }
        return name;
    }
    char buf[4096];
    ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
    if (n > 0) {
        std::string z = fromZoneinfoPath(std::string(buf, static_cast<std::size_t>(n)));
        if (!z.empty()) return z;
    }
    std::ifstream in("/etc/timezone");
    std::string line;
    if (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) return line;
    }
    return "UTC";
}

void LocalTime::reloadTimeZone() {
    ensureZoneLoaded();
    WriterLock lock(zoneMutex());
    tzset();
}

}  // namespace kavlo
