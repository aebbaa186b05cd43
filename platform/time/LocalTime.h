#pragma once

// Local wall-clock time in the system time zone. Instants are Unix seconds (double); day
// boundaries come from calendar arithmetic, so days of 23, 23.5, 24.5 or 25 hours come out right.

#include <string>

namespace kavlo {

struct LocalDateTime {
    int year = 1970;
    int month = 1;    // 1 to 12
    int day = 1;      // 1 to 31
    int hour = 0;     // 0 to 23
    int minute = 0;   // 0 to 59
    int second = 0;   // 0 to 60
    int weekday = 5;  // Gregorian: 1 = Sunday ... 7 = Saturday
    int dayOfYear = 1;
    bool isDaylightSaving = false;
    long utcOffsetSeconds = 0;  // east of UTC is positive
    std::string zoneAbbreviation;
};

class LocalTime {
public:
    // The local parts of an instant (fractions of a second dropped).
    static LocalDateTime partsAtUnix(double unixSeconds);

    // The first instant of the local day that holds `unixSeconds` (local midnight, or the first
    // instant after it where midnight does not exist).
    static double startOfDayUnix(double unixSeconds);
    // The first instant of the next local day.
    static double nextMidnightUnix(double unixSeconds);
    // The last whole second of the local day (one second before the next midnight).
    static double endOfDayUnix(double unixSeconds);
    // Length in seconds of the local day that holds `unixSeconds` (86400, or 23/25 hours...).
    static double dayLengthSeconds(double unixSeconds);

    // The instant of a local date and time; a time skipped by a clock change moves forward by
    // the change, a time that happens twice gives its first occurrence. Fields out of range
    // carry over (day 32, minute 1440...).
    static double unixFromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

    // Offset from UTC in force at an instant.
    static long utcOffsetAtUnix(double unixSeconds);
    // Offset in force at local noon of a date (the day's main offset; a day with a change has
    // another one before or after it).
    static long utcOffsetOnDay(int year, int month, int day);

    // The system time zone's name ("Europe/Berlin"): TZ when set, else the zone /etc/localtime
    // names, else /etc/timezone, else "UTC".
    static std::string timeZoneName();
    // Re-reads the time zone (TZ or /etc/localtime): glibc does not notice a change by itself.
    static void reloadTimeZone();
};

}  // namespace kavlo
