#include "apps/lock/core/ScreenTimeArguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kavlo::lock {

namespace {

// The whole text must convert: no leading blank, nothing after the number, finite.
std::optional<double> wholeDecimal(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

ScreenTimeArguments parseScreenTimeArguments(const std::vector<std::string>& arguments) {
    ScreenTimeArguments out;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option != "-u" && option != "-i" && option != "-d" && option != "-t" && option != "-k") break;
        if (++i >= arguments.size()) break;
        const std::string& value = arguments[i];
        if (option == "-u") out.username = value;
        else if (option == "-i") out.uid = value;
        else if (option == "-t") out.dashboardToken = value;
        else if (option == "-k") out.kind = value;
        else out.duration = wholeDecimal(value).value_or(-1);
    }
    return out;
}

LockMode lockModeOf(const ScreenTimeArguments& arguments) {
    LockMode mode;
    mode.kind = arguments.kind.value_or(kDaytime);
    // Above 2^63 no minute can be formed: such a value, like 0 or less, is the dashboard alone.
    if (arguments.duration > 0 && arguments.duration < 9.2e18) {
        mode.endMinute = static_cast<std::int64_t>(arguments.duration);
        mode.dashboardOnly = mode.endMinute == kDashboardOnlyEndMinute;
    } else {
        mode.dashboardOnly = true;
        mode.endMinute = kDashboardOnlyEndMinute;
    }
    mode.opensDashboardAtOnce = arguments.duration < 0 && arguments.dashboardToken.has_value();
    mode.asksForDashboardAtOnce = arguments.duration < 0 && !arguments.dashboardToken.has_value();
    return mode;
}

}  // namespace kavlo::lock
