#include "apps/lock/core/Dashboard.h"

#include <algorithm>
#include <cctype>

#include "common/URL.h"

namespace kavlo::lock {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool tokenIsPlain(const std::string& token) {
    // One path component: nothing that could leave the dashboard's path or add a query.
    return !token.empty() &&
           std::all_of(token.begin(), token.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; }) &&
           token != "." && token != "..";
}

}  // namespace

std::string dashboardAddress(const std::string& base, const std::optional<std::string>& token) {
    if (!token || !tokenIsPlain(*token)) return base;
    std::string joined = base + *token;
    return originOf(joined) ? joined : base;
}

std::optional<WebOrigin> originOf(std::string_view address) {
    auto url = URL::parse(address);
    if (!url) return std::nullopt;
    WebOrigin origin{lower(url->scheme()), lower(url->host()), 0};
    if (origin.host.empty()) return std::nullopt;
    if (origin.scheme == "https") origin.port = 443;
    else if (origin.scheme == "http") origin.port = 80;
    else return std::nullopt;
    if (url->port()) origin.port = *url->port();
    return origin;
}

bool mayNavigate(std::string_view dashboard, std::string_view address) {
    auto allowed = originOf(dashboard);
    auto wanted = originOf(address);
    return allowed && wanted && *allowed == *wanted;
}

}  // namespace kavlo::lock
