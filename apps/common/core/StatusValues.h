#pragma once

// What both status notifiers read the same way: the service's numbers sent as text, its times
// (seconds since 1 January 2001), the date form of a time, and the session user's full name.

#include <sys/types.h>

#include <optional>
#include <string>

namespace kavlo::apps {

// A decimal number that is the whole text (no blanks, no hex, finite); else none.
std::optional<double> decimalNumber(const std::string* text);

// Seconds since 1 January 2001 from seconds since 1970.
inline double referenceTimeFromUnix(double unixSeconds) { return unixSeconds - 978307200.0; }
// Now, in seconds since 1 January 2001.
double referenceTimeNow();

// "MMM d, yyyy" in local time with English month names, whatever the locale; empty when the
// time cannot be represented.
std::string formatReferenceDate(double since);

// The account's full name (the GECOS field up to its first comma), else its login name; none
// for an unknown uid.
std::optional<std::string> fullUserName(uid_t uid);

}  // namespace kavlo::apps
