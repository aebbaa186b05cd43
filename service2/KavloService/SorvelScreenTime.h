#pragma once

// The older edition's screen-time evaluation: from a child's seven per-minute tables (Sunday
// first, 1440 bytes each, 1 allowed, 0 blocked) and its current override ("OverrideType",
// "RemovalDate"), whether the console user is locked now and for how long.
//   - An override whose removal lies ahead is active: "block" and "dinnertime" lock for the
//     seconds left, any other type allows (the tables are not read).
//   - Otherwise, and after a locking override, the table of today decides: a blocked minute
//     locks until the next allowed minute of the day, or midnight; after a locking override the
//     block runs on into a blocked period that follows it.
//   - Fewer than seven tables, or a table of today shorter than a day: no table lock (logged).
// The length is whole minutes times 60, or the exact seconds left of an override.

#include <optional>
#include <vector>

#include "platform/base/Value.h"

namespace kavlo {

class ScreenTime;

class SorvelScreenTime {
public:
    static constexpr int kMinutesPerDay = 1440;

    struct Evaluation {
        bool lock = false;
        std::optional<double> length;  // seconds
        friend bool operator==(const Evaluation&, const Evaluation&) = default;
    };

    // `weekday` 1 (Sunday) to 7, `minute` of the local day 0 to 1439; `now` seconds since 2001.
    static Evaluation evaluate(const std::vector<Data>& tables, const std::optional<Dictionary>& overrides, int weekday,
                               int minute, double now);

    // The evaluation pass of the older edition's controller, for the console user: the lock
    // program started with the length (once the user's session is up), told a new length when
    // `force`, or ended.
    static void pass(ScreenTime& screenTime, bool force);
};

}  // namespace kavlo
