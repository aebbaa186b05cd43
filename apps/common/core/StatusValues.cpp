#include "apps/common/core/StatusValues.h"

#include <pwd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace kavlo::apps {

std::optional<double> decimalNumber(const std::string* t) {
    if (!t || t->empty() || t->size() > 64) return std::nullopt;
    for (char c : *t) {
        const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        if (!ok) return std::nullopt;
    }
    const std::string copy = *t;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

double referenceTimeNow() {
    using namespace std::chrono;
    return referenceTimeFromUnix(duration<double>(system_clock::now().time_since_epoch()).count());
}

std::string formatReferenceDate(double since) {
    const double unix = std::floor(since + 978307200.0);
    // Outside what time_t and a four-digit year hold: nothing to show.
    if (!std::isfinite(unix) || unix < -6.2e10 || unix > 2.5e11) return {};
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return {};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::string(kMonths[local.tm_mon % 12]) + " " + std::to_string(local.tm_mday) + ", " +
           std::to_string(local.tm_year + 1900);
}

std::optional<std::string> fullUserName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
    std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    gecos = gecos.substr(0, gecos.find(','));
    if (gecos.empty()) return std::string(found->pw_name);
    return gecos;
}

}  // namespace kavlo::apps
