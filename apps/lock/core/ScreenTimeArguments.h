#pragma once

// The lock program's launch options ("-u -i -d -t -k", as the service writes them) and the two
// modes they select: a lock until a minute of the day, or the dashboard alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::lock {

struct ScreenTimeArguments {
    std::optional<std::string> username;
    std::optional<std::string> uid;
    // −1 without "-d"; a "-d" whose whole text is not a finite decimal number gives −1 too.
    double duration = -1;
    std::optional<std::string> dashboardToken;
    std::optional<std::string> kind;
};

// `arguments` includes the program path first. Reading stops at the first argument that is not
// one of the five options; an option given twice keeps its last value; an option with no value
// after it changes nothing.
ScreenTimeArguments parseScreenTimeArguments(const std::vector<std::string>& arguments);

inline constexpr const char* kNighttime = "nighttime";
inline constexpr const char* kDaytime = "daytime";
inline constexpr const char* kFamilytime = "familytime";

// The minute a dashboard-only window is said to end at.
inline constexpr std::int64_t kDashboardOnlyEndMinute = 730;

struct LockMode {
    bool dashboardOnly = false;
    std::int64_t endMinute = kDashboardOnlyEndMinute;
    std::string kind = kDaytime;
    // The dashboard opens as soon as the window shows.
    bool opensDashboardAtOnce = false;
    // The service's dashboard launch without a token: the lock asks the service for it at once, so
    // the window shows the dashboard (and its Close) rather than a lock the child cannot leave.
    bool asksForDashboardAtOnce = false;
};

LockMode lockModeOf(const ScreenTimeArguments& arguments);

}  // namespace kavlo::lock
