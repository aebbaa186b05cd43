#pragma once

// The child's dashboard inside the lock: its address from the base and the token the service
// gave, and the one origin the web view may go to (scheme, host and port of that address), so
// the lock is no way out to the rest of the web.

#include <optional>
#include <string>
#include <string_view>

namespace kavlo::lock {

// Where a child's dashboard lives below the dashboard site (KAVLO_DASHBOARD_URL).
inline constexpr const char* kDashboardPath = "/child-app/dashboard/";

// The base followed by the token; the base alone when there is no token or the joined text is
// no web address.
std::string dashboardAddress(const std::string& base, const std::optional<std::string>& token);

struct WebOrigin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const WebOrigin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};
// http and https addresses only; the port is the scheme's default when none is written.
std::optional<WebOrigin> originOf(std::string_view address);
// Whether the web view may load `address` when the dashboard is at `dashboard`.
bool mayNavigate(std::string_view dashboard, std::string_view address);

}  // namespace kavlo::lock
