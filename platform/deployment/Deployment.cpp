#include "platform/deployment/Deployment.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"

#ifndef KAVLO_INSTALL_DATA_DIR
#define KAVLO_INSTALL_DATA_DIR "/usr/local/share/kavlo"
#endif
// The data folder seen from the library folder of the same installed tree.
#ifndef KAVLO_DATA_DIR_FROM_LIB
#define KAVLO_DATA_DIR_FROM_LIB "../share/kavlo"
#endif

namespace kavlo {

namespace {

enum class Kind {
    Text,          // any text, the default when unset
    OptionalText,  // none when unset or empty
    Count,         // a non-negative integer
    Size,          // bytes
    Seconds,
    Root,        // an absolute path without ".."
    Redirector,  // "pf" or "kext"
    Secret,      // no default; never logged
};

struct Setting {
    const char* name;
    Kind kind;
    const char* fallback;  // nullptr: none
};

// Linux helper processes of Chrome, Chromium and Firefox follow the names the original matched.
constexpr const char* kDefaultBgappNames =
    "Google,Chrome,Handler,com.apple.WebKit.Networking,"
    "chrome,chromium,firefox,Web Content,Isolated Web Co,WebExtensions,Socket Process";

// Where Debian's, Ubuntu's and Google's packages put a Chromium-family browser's program.
constexpr const char* kDefaultChromiumBrowsers =
    "/usr/bin/chromium:/usr/bin/chromium-browser:/usr/bin/google-chrome:/usr/bin/google-chrome-stable:"
    "/opt/google/chrome/chrome:/snap/bin/chromium";

// Every setting the system reads. A later one is added here (and to the README) so that
// describe() lists it and a typo in its name is warned about.
constexpr Setting kSettings[] = {
    {"KAVLO_ROOT", Kind::Root, "/"},
    {"KAVLO_PRODUCTION_FILTER_HOST", Kind::Text, "filter.kavlo.invalid"},
    {"KAVLO_STAGING_FILTER_HOST", Kind::Text, "filter-staging.kavlo.invalid"},
    {"KAVLO_PRODUCTION_WEBSERVICE_HOST", Kind::Text, "api.kavlo.invalid"},
    {"KAVLO_STAGING_WEBSERVICE_HOST", Kind::Text, "api-staging.kavlo.invalid"},
    {"KAVLO_UPDATE_FEED_HOST", Kind::Text, "updates.kavlo.invalid"},
    {"KAVLO_UPDATE_FEED_PREFIX", Kind::Text, "/kavlo"},
    {"KAVLO_COMMAND_PSEUDO_HOST", Kind::Text, "command.kavlo.invalid"},
    {"KAVLO_ORGANISATION_NAME", Kind::Text, "Kavlo"},
    {"KAVLO_SUPPORT_EMAIL", Kind::Text, "support@kavlo.invalid"},
    {"KAVLO_CLIENT_ID", Kind::Text, "B7C19F0A3D86E"},
    {"KAVLO_REST_API_HOST", Kind::Text, "rest.kavlo.invalid"},
    {"KAVLO_REST_CLIENT_ID", Kind::Text, "E4A1C09B7D352"},
    {"KAVLO_FIXED_MANAGED_USER_NAME", Kind::OptionalText, nullptr},
    {"KAVLO_ADMIN_GROUP", Kind::Text, "sudo"},
    {"KAVLO_GUEST_GROUP", Kind::Text, "_guest"},
    {"KAVLO_HASHED_INTERFACE", Kind::OptionalText, nullptr},
    {"KAVLO_DBUS_ADDRESS", Kind::OptionalText, nullptr},
    {"KAVLO_CA_FILE", Kind::OptionalText, nullptr},
    {"KAVLO_REDIRECTOR", Kind::Redirector, "pf"},
    {"KAVLO_NFT", Kind::Text, "/usr/sbin/nft"},
    {"KAVLO_KEXT_SOCKET", Kind::Text, "/run/kavlo/kext-control.sock"},
    {"KAVLO_CERTUTIL", Kind::Text, "/usr/bin/certutil"},
    {"KAVLO_FIREFOX_PROFILES", Kind::Text, "~/.mozilla/firefox:~/.config/mozilla/firefox"},
    {"KAVLO_CHROMIUM_BROWSERS", Kind::Text, kDefaultChromiumBrowsers},
    {"KAVLO_MAX_HEADER_LINE", Kind::Size, "65536"},
    {"KAVLO_MAX_HEADER_FIELDS", Kind::Count, "256"},
    {"KAVLO_FIRST_SEEN_NAMES_PER_MINUTE", Kind::Count, "120"},
    {"KAVLO_MAX_BODY", Kind::Size, "16MiB"},
    {"KAVLO_MAX_PLIST", Kind::Size, "10MiB"},
    {"KAVLO_MAX_PACKAGE", Kind::Size, "1GiB"},
    {"KAVLO_FETCH_TIMEOUT", Kind::Seconds, "120"},
    {"KAVLO_PACKAGE_TIMEOUT", Kind::Seconds, "1800"},
    {"KAVLO_SERVICE_DOMAIN", Kind::Text, "kavlo.invalid"},
    {"KAVLO_RESOURCE_DIR", Kind::Text, KAVLO_INSTALL_DATA_DIR},
    {"KAVLO_XML_DEFS_DIR", Kind::OptionalText, nullptr},
    {"KAVLO_BGAPP_NAMES", Kind::Text, kDefaultBgappNames},
    {"KAVLO_PASSWD_FILE", Kind::Text, "/etc/passwd"},
    {"KAVLO_GROUP_FILE", Kind::Text, "/etc/group"},
    {"KAVLO_LOGIN_DEFS", Kind::Text, "/etc/login.defs"},
    {"KAVLO_MACHINE_ID_FILE", Kind::Text, "/etc/machine-id"},
    {"KAVLO_LOCALTIME_FILE", Kind::Text, "/etc/localtime"},
    {"KAVLO_LOCK_APPLICATION", Kind::Text, "/Library/Kavlo/Service/Horalux.app/Contents/MacOS/Horalux"},
    {"KAVLO_SORVEL_LOCK_APPLICATION", Kind::Text,
     "/Library/Kavlo/Service/HoraluxSorvel.app/Contents/MacOS/HoraluxSorvel"},
    {"KAVLO_LOCK_BROWSERS", Kind::Text, "com.google.Chrome,com.apple.Safari,org.mozilla.firefox"},
    {"KAVLO_HEADER_TIMEOUT", Kind::Seconds, "30"},
    {"KAVLO_BODY_TIMEOUT", Kind::Seconds, "60"},
    {"KAVLO_IDLE_TIMEOUT", Kind::Seconds, "120"},
    {"KAVLO_TLS_HANDSHAKE_TIMEOUT", Kind::Seconds, "30"},
    {"KAVLO_MAX_CONNECTIONS_PER_UID", Kind::Count, "1024"},
    {"KAVLO_MAX_CONTROL_CONNECTIONS_PER_UID", Kind::Count, "64"},
    {"KAVLO_CONTROL_FD_RESERVE", Kind::Count, "256"},
    // Tests only: the service's clock moved forward through this socket (refused with root "/").
    {"KAVLO_TEST_CLOCK_SOCKET", Kind::OptionalText, nullptr},
    // The applications' settings (apps.env): nothing secret, every user may read them.
    {Deployment::kUIHashPlaceholder, Kind::OptionalText, nullptr},
    {"KAVLO_CONTROL_HOST", Kind::Text, "localhost"},
    {"KAVLO_CONTROL_PORT", Kind::Count, "60440"},
    {"KAVLO_WEBSITE_URL", Kind::Text, "https://www.kavlo.invalid"},
    {"KAVLO_SUPPORT_SITE_URL", Kind::Text, "https://support.kavlo.invalid"},
    {"KAVLO_DASHBOARD_URL", Kind::Text, "https://dashboard.kavlo.invalid"},
    {"KAVLO_CONTROL_APPLICATION", Kind::Text, "/usr/local/bin/Kavlo-For-Mac"},
    {"KAVLO_SORVEL_CONTROL_APPLICATION", Kind::Text, "/usr/local/bin/KavloSorvel-For-Mac"},
    {"KAVLO_ADMIN_HELPER", Kind::Text, "/usr/local/libexec/kavlo/kavlo-admin"},
    {"KAVLO_ADMIN_RUNNER", Kind::Text, "pkexec"},
    {"KAVLO_SESSION_SWITCH_COMMAND", Kind::OptionalText, nullptr},
    {"KAVLO_THUMBNAIL_CACHE", Kind::OptionalText, nullptr},
    {"KAVLO_THUMBNAIL_ALLOW_HTTP", Kind::Text, "0"},
    {"KAVLO_MAX_THUMBNAIL", Kind::Size, "2MiB"},
    {"KAVLO_LOCK_LOGOUT_COMMAND", Kind::Text, "/usr/bin/loginctl terminate-user"},
    {Deployment::kClientKey, Kind::Secret, nullptr},
    {Deployment::kKeychainPassword, Kind::Secret, nullptr},
    {Deployment::kBundlePassphrase, Kind::Secret, nullptr},
    {Deployment::kFilterProofConstant, Kind::Secret, nullptr},
    {Deployment::kKextConstant, Kind::Secret, nullptr},
    {Deployment::kRestDefaultClientKey, Kind::Secret, nullptr},
    {Deployment::kRestSessionlessToken, Kind::Secret, nullptr},
    {Deployment::kRestFallbackSessionlessToken, Kind::Secret, nullptr},
    {Deployment::kRestLoginToken, Kind::Secret, nullptr},
    {Deployment::kXmlPlaceholderKey, Kind::Secret, nullptr},
    {Deployment::kSessionlessKey, Kind::Secret, nullptr},
    {Deployment::kLockTokenConstant, Kind::Secret, nullptr},
};

const Setting* findSetting(std::string_view name) {
    for (const auto& s : kSettings) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// Variables of the test harness, not settings.
bool isHarnessName(std::string_view name) {
    return name.starts_with("KAVLO_TEST_") || name == Deployment::kAppsEnvironmentVariable ||
           name == "KAVLO_APP_TEST_SOCKET" || name == "KAVLO_SOURCE_DIR" || name == "KAVLO_BINARY_DIR";
}

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::kSpacesAndTabs); }

std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known name an unknown one most likely meant, if any is close.
const char* nearestSetting(std::string_view name) {
    const char* best = nullptr;
    std::size_t bestDistance = 4;
    for (const auto& s : kSettings) {
        const std::size_t d = editDistance(name, s.name);
        if (d < bestDistance) {
            bestDistance = d;
            best = s.name;
        }
    }
    return best;
}

// Splits an absolute path into its components; none when it is relative or has "..".
std::optional<std::vector<std::string_view>> absoluteComponents(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t next = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, next - at);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        at = next + 1;
    }
    return parts;
}

std::string joinAbsolute(std::string_view base, const std::vector<std::string_view>& parts) {
    std::string out(base == "/" ? "" : base);
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

bool isPlaceholder(std::string_view value) { return value.starts_with(Deployment::kPlaceholderPrefix); }

}  // namespace

std::optional<std::int64_t> Deployment::parseInteger(std::string_view text) {
    return ascii::parseDecimal<std::int64_t>(trim(text), ascii::Sign::kAllowed);
}

std::optional<std::uint64_t> Deployment::parseSize(std::string_view text) {
    text = trim(text);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (end == text.data() || ec != std::errc()) return std::nullopt;
    const std::string_view unit = trim(text.substr(static_cast<std::size_t>(end - text.data())));
    int shift = 0;
    if (unit.empty() || ascii::iequals(unit, "B")) {
        shift = 0;
    } else if (ascii::iequals(unit, "K") || ascii::iequals(unit, "KiB")) {
        shift = 10;
    } else if (ascii::iequals(unit, "M") || ascii::iequals(unit, "MiB")) {
        shift = 20;
    } else if (ascii::iequals(unit, "G") || ascii::iequals(unit, "GiB")) {
        shift = 30;
    } else {
        // "MB" and the like are refused: whether they mean 1000 or 1024 is anyone's guess.
        return std::nullopt;
    }
    if (v > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return v << shift;
}

std::optional<double> Deployment::parseSeconds(std::string_view text) {
    text = trim(text);
    double scale = 1;
    if (text.ends_with("ms")) {
        scale = 0.001;
        text.remove_suffix(2);
    } else if (text.ends_with('s')) {
        text.remove_suffix(1);
    }
    text = trim(text);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(v) || v < 0) return std::nullopt;
    return v * scale;
}

Deployment::Deployment(Environment environment) {
    for (auto& [name, value] : environment) {
        if (name.starts_with("KAVLO_")) env_.emplace(name, std::move(value));
    }

    for (const auto& [name, value] : env_) {
        const Setting* s = findSetting(name);
        if (!s) {
            if (isHarnessName(name)) continue;
            // Never the value: an unknown name may be a misspelt secret.
            if (const char* near = nearestSetting(name)) {
                log::warn("Deployment: unknown setting ", name, " (did you mean ", near, "?)");
            } else {
                log::warn("Deployment: unknown setting ", name);
            }
            continue;
        }
        std::string problem;
        switch (s->kind) {
            case Kind::Count: {
                auto v = parseInteger(value);
                if (!v || *v < 0) problem = "is not a non-negative integer";
                break;
            }
            case Kind::Size:
                if (!parseSize(value)) problem = "is not a size in bytes (a number, optionally K, M or G)";
                break;
            case Kind::Seconds:
                if (!parseSeconds(value)) problem = "is not a number of seconds";
                break;
            case Kind::Root:
                if (auto parts = absoluteComponents(value)) {
                    root_ = joinAbsolute("/", *parts);
                } else {
                    problem = "is not an absolute path without \"..\"";
                }
                break;
            case Kind::Redirector:
                if (value != "pf" && value != "kext") problem = "is neither \"pf\" nor \"kext\"";
                break;
            case Kind::Text:
            case Kind::OptionalText:
            case Kind::Secret: break;
        }
        if (!problem.empty()) {
            problems_.push_back(name + " \"" + value + "\" " + problem);
            log::error("Deployment: setting ", problems_.back());
        }
    }
}

namespace {

Deployment::Environment processEnvironment() {
    Deployment::Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

}  // namespace

Deployment Deployment::fromEnvironment() { return Deployment(processEnvironment()); }

std::optional<Deployment::Environment> Deployment::readEnvironmentFile(const std::filesystem::path& file,
                                                                       std::string* problem) {
    std::ifstream in(file);
    if (!in) {
        if (problem) *problem = std::string(std::strerror(errno));
        return std::nullopt;
    }
    Environment env;
    std::size_t lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        const std::size_t eq = text.find('=');
        const std::string_view name = eq == std::string_view::npos ? text : trim(text.substr(0, eq));
        if (eq == std::string_view::npos || name.empty()) {
            log::warn("Deployment: ", file.string(), " line ", lineNumber, " is not NAME=value; ignored");
            continue;
        }
        // Blanks around the value go, as systemd's EnvironmentFile= drops them; no quoting.
        env[std::string(name)] = std::string(trim(text.substr(eq + 1)));
    }
    return env;
}

Deployment Deployment::forApplications() {
    Environment env = processEnvironment();
    auto named = env.find(kAppsEnvironmentVariable);
    const std::filesystem::path file = named != env.end() && !named->second.empty() ? named->second : kAppsEnvFile;
    std::string problem;
    auto fromFile = readEnvironmentFile(file, &problem);
    if (!fromFile) {
        log::warn("Deployment: cannot read ", file.string(), " (", problem, "); using the built-in defaults");
        fromFile.emplace();
    }
    // The user's own KAVLO_* variables win over the file.
    for (auto& [name, value] : env) {
        if (name.starts_with("KAVLO_") && name != kAppsEnvironmentVariable) (*fromFile)[name] = std::move(value);
    }
    return Deployment(std::move(*fromFile));
}

OptError Deployment::check() const {
    if (problems_.empty()) return std::nullopt;
    std::string message = "invalid setting";
    message += problems_.size() > 1 ? "s: " : ": ";
    for (std::size_t i = 0; i < problems_.size(); ++i) {
        if (i) message += "; ";
        message += problems_[i];
    }
    return Error::make(kDeploymentErrorDomain, kInvalidSetting, std::move(message));
}

OptError Deployment::requireSecrets(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> list;
    for (auto n : names) list.emplace_back(n);
    return requireSecrets(list);
}

OptError Deployment::requireSecrets(const std::vector<std::string>& names) const {
    std::vector<std::string> missing;
    std::vector<std::string> placeholders;
    for (const auto& name : names) {
        auto it = env_.find(name);
        if (it == env_.end() || it->second.empty()) {
            if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
        } else if (isPlaceholder(it->second)) {
            if (std::find(placeholders.begin(), placeholders.end(), name) == placeholders.end()) {
                placeholders.push_back(name);
            }
        }
    }
    if (missing.empty() && placeholders.empty()) return std::nullopt;
    std::string message;
    if (!missing.empty()) {
        message = (missing.size() > 1 ? "missing settings " : "missing setting ") + ascii::joined(missing, ", ");
    }
    if (!placeholders.empty()) {
        if (!message.empty()) message += "; ";
        message += (placeholders.size() > 1 ? "settings " : "setting ") + ascii::joined(placeholders, ", ") +
                   " still hold the placeholder";
    }
    Error e = Error::make(kDeploymentErrorDomain, kMissingSetting, message);
    Array all;
    for (const auto& n : missing) all.emplace_back(n);
    for (const auto& n : placeholders) all.emplace_back(n);
    e.userInfo["settings"] = Value(std::move(all));
    return e;
}

std::optional<std::string> Deployment::secret(std::string_view name) const {
    auto it = env_.find(name);
    if (it == env_.end() || it->second.empty() || isPlaceholder(it->second)) return std::nullopt;
    return it->second;
}

const std::vector<std::string>& Deployment::knownSecrets() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& s : kSettings) {
            if (s.kind == Kind::Secret) out.emplace_back(s.name);
        }
        return out;
    }();
    return names;
}

std::string Deployment::describe() const {
    std::string out;
    for (const auto& s : kSettings) {
        auto it = env_.find(s.name);
        const bool set = it != env_.end();
        out += s.name;
        out += '=';
        if (s.kind == Kind::Secret) {
            out += secret(s.name) ? "(set)" : (set && isPlaceholder(it->second)) ? "(placeholder)" : "(missing)";
        } else if (set && !(s.kind == Kind::OptionalText && it->second.empty())) {
            out += it->second;
        } else if (s.fallback) {
            out += s.fallback;
            out += " (default)";
        } else {
            out += "(none)";
        }
        out += '\n';
    }
    for (const auto& [name, value] : env_) {
        if (findSetting(name) || isHarnessName(name)) continue;
        out += name + "=(set; unknown setting)\n";
    }
    return out;
}

std::optional<std::string> Deployment::value(std::string_view name) const {
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    return it->second;
}

std::string Deployment::get(std::string_view name, std::string_view fallback) const {
    auto it = env_.find(name);
    return it == env_.end() ? std::string(fallback) : it->second;
}

std::optional<std::int64_t> Deployment::getInteger(std::string_view name, std::int64_t fallback) const {
    auto it = env_.find(name);
    if (it == env_.end()) return fallback;
    auto v = parseInteger(it->second);
    if (!v) log::error("Deployment: setting ", name, " \"", it->second, "\" is not an integer");
    return v;
}

std::optional<std::uint64_t> Deployment::getSize(std::string_view name, std::uint64_t fallback) const {
    auto it = env_.find(name);
    if (it == env_.end()) return fallback;
    auto v = parseSize(it->second);
    if (!v) log::error("Deployment: setting ", name, " \"", it->second, "\" is not a size");
    return v;
}

std::optional<double> Deployment::getSeconds(std::string_view name, double fallback) const {
    auto it = env_.find(name);
    if (it == env_.end()) return fallback;
    auto v = parseSeconds(it->second);
    if (!v) log::error("Deployment: setting ", name, " \"", it->second, "\" is not a number of seconds");
    return v;
}

std::optional<std::filesystem::path> Deployment::resolve(std::string_view absolute) const {
    auto parts = absoluteComponents(absolute);
    if (!parts) return std::nullopt;
    return std::filesystem::path(joinAbsolute(root_, *parts));
}

std::filesystem::path Deployment::path(std::string_view absolute) const {
    auto p = resolve(absolute);
    if (!p) {
        log::error("Deployment: \"", absolute, "\" is not an absolute path below the root");
        log::flush();
        std::abort();
    }
    return *p;
}

// The getters below read settings the constructor has checked; an invalid value gives the
// default, and check() has reported it.

std::string Deployment::textOf(std::string_view name) const {
    const Setting* s = findSetting(name);
    auto it = env_.find(name);
    if (it != env_.end()) return it->second;
    return s && s->fallback ? s->fallback : "";
}

std::optional<std::string> Deployment::optionalTextOf(std::string_view name) const {
    auto it = env_.find(name);
    if (it == env_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

namespace {

std::uint64_t sizeOf(const Deployment& d, const char* name) {
    const Setting* s = findSetting(name);
    auto v = Deployment::parseSize(d.get(name, s->fallback));
    return v ? *v : *Deployment::parseSize(s->fallback);
}

}  // namespace

std::string Deployment::productionFilterHost() const { return textOf("KAVLO_PRODUCTION_FILTER_HOST"); }
std::string Deployment::stagingFilterHost() const { return textOf("KAVLO_STAGING_FILTER_HOST"); }
std::string Deployment::productionWebServiceHost() const { return textOf("KAVLO_PRODUCTION_WEBSERVICE_HOST"); }
std::string Deployment::stagingWebServiceHost() const { return textOf("KAVLO_STAGING_WEBSERVICE_HOST"); }
std::string Deployment::updateFeedHost() const { return textOf("KAVLO_UPDATE_FEED_HOST"); }
std::string Deployment::updateFeedPrefix() const { return textOf("KAVLO_UPDATE_FEED_PREFIX"); }
std::string Deployment::commandPseudoHost() const { return textOf("KAVLO_COMMAND_PSEUDO_HOST"); }
std::string Deployment::organisationName() const { return textOf("KAVLO_ORGANISATION_NAME"); }
std::string Deployment::supportEmail() const { return textOf("KAVLO_SUPPORT_EMAIL"); }
std::string Deployment::clientId() const { return textOf("KAVLO_CLIENT_ID"); }
std::string Deployment::adminGroup() const { return textOf("KAVLO_ADMIN_GROUP"); }
std::string Deployment::guestGroup() const { return textOf("KAVLO_GUEST_GROUP"); }
std::optional<std::string> Deployment::hashedInterface() const { return optionalTextOf("KAVLO_HASHED_INTERFACE"); }
std::optional<std::string> Deployment::dbusAddress() const { return optionalTextOf("KAVLO_DBUS_ADDRESS"); }
std::optional<std::string> Deployment::caFile() const { return optionalTextOf("KAVLO_CA_FILE"); }

std::string Deployment::redirector() const {
    std::string v = textOf("KAVLO_REDIRECTOR");
    return v == "kext" ? v : "pf";
}

std::string Deployment::certutil() const { return textOf("KAVLO_CERTUTIL"); }
std::string Deployment::firefoxProfiles() const { return textOf("KAVLO_FIREFOX_PROFILES"); }
std::uint64_t Deployment::maxHeaderLine() const { return sizeOf(*this, "KAVLO_MAX_HEADER_LINE"); }

std::int64_t Deployment::firstSeenNamesPerMinute() const {
    auto v = parseInteger(textOf("KAVLO_FIRST_SEEN_NAMES_PER_MINUTE"));
    return v && *v >= 0 ? *v : *parseInteger(findSetting("KAVLO_FIRST_SEEN_NAMES_PER_MINUTE")->fallback);
}

std::int64_t Deployment::maxHeaderFields() const {
    auto v = parseInteger(textOf("KAVLO_MAX_HEADER_FIELDS"));
    return v && *v >= 0 ? *v : *parseInteger(findSetting("KAVLO_MAX_HEADER_FIELDS")->fallback);
}

std::uint64_t Deployment::maxBody() const { return sizeOf(*this, "KAVLO_MAX_BODY"); }
std::uint64_t Deployment::maxPlist() const { return sizeOf(*this, "KAVLO_MAX_PLIST"); }
std::uint64_t Deployment::maxPackage() const { return sizeOf(*this, "KAVLO_MAX_PACKAGE"); }

double Deployment::fetchTimeout() const {
    auto v = parseSeconds(textOf("KAVLO_FETCH_TIMEOUT"));
    return v ? *v : *parseSeconds(findSetting("KAVLO_FETCH_TIMEOUT")->fallback);
}

double Deployment::packageTimeout() const {
    auto v = parseSeconds(textOf("KAVLO_PACKAGE_TIMEOUT"));
    return v ? *v : *parseSeconds(findSetting("KAVLO_PACKAGE_TIMEOUT")->fallback);
}

std::string Deployment::serviceDomain() const { return textOf("KAVLO_SERVICE_DOMAIN"); }
std::string Deployment::resourceDir() const {
    if (auto dir = optionalTextOf("KAVLO_RESOURCE_DIR")) return *dir;
    return installedDataDir();
}

std::string Deployment::installedDataDir() {
    static const std::string dir = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&Deployment::installedDataDir), &info) == 0 || !info.dli_fname ||
            info.dli_fname[0] != '/') {
            return std::string(KAVLO_INSTALL_DATA_DIR);
        }
        std::error_code ec;
        auto path = std::filesystem::weakly_canonical(
            std::filesystem::path(info.dli_fname).parent_path() / KAVLO_DATA_DIR_FROM_LIB, ec);
        return ec ? std::string(KAVLO_INSTALL_DATA_DIR) : path.string();
    }();
    return dir;
}

namespace {

// The non-empty items of a list, blanks around each trimmed.
std::vector<std::string> itemsOf(std::string_view text, std::string_view separators) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
        const std::string_view item = trim(text.substr(at, end - at));
        if (!item.empty()) out.emplace_back(item);
        at = end + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> Deployment::bgappNames() const { return itemsOf(textOf("KAVLO_BGAPP_NAMES"), ","); }
std::vector<std::string> Deployment::firefoxProfileFolders() const {
    return itemsOf(textOf("KAVLO_FIREFOX_PROFILES"), ",:");
}
std::vector<std::string> Deployment::chromiumBrowsers() const {
    return itemsOf(textOf("KAVLO_CHROMIUM_BROWSERS"), ",:");
}

std::string Deployment::passwdFile() const { return textOf("KAVLO_PASSWD_FILE"); }
std::string Deployment::groupFile() const { return textOf("KAVLO_GROUP_FILE"); }
std::string Deployment::loginDefs() const { return textOf("KAVLO_LOGIN_DEFS"); }
std::string Deployment::machineIdFile() const { return textOf("KAVLO_MACHINE_ID_FILE"); }
std::string Deployment::localtimeFile() const { return textOf("KAVLO_LOCALTIME_FILE"); }
std::string Deployment::lockApplication() const { return textOf("KAVLO_LOCK_APPLICATION"); }
std::string Deployment::sorvelLockApplication() const { return textOf("KAVLO_SORVEL_LOCK_APPLICATION"); }
std::string Deployment::lockBrowsers() const { return textOf("KAVLO_LOCK_BROWSERS"); }

std::string Deployment::controlHost() const { return textOf("KAVLO_CONTROL_HOST"); }
std::int64_t Deployment::controlPort() const {
    auto v = parseInteger(textOf("KAVLO_CONTROL_PORT"));
    return v && *v >= 0 ? *v : *parseInteger(findSetting("KAVLO_CONTROL_PORT")->fallback);
}
std::string Deployment::websiteURL() const { return textOf("KAVLO_WEBSITE_URL"); }
std::string Deployment::supportSiteURL() const { return textOf("KAVLO_SUPPORT_SITE_URL"); }
std::string Deployment::dashboardURL() const { return textOf("KAVLO_DASHBOARD_URL"); }
std::string Deployment::controlApplication() const { return textOf("KAVLO_CONTROL_APPLICATION"); }
std::string Deployment::sorvelControlApplication() const { return textOf("KAVLO_SORVEL_CONTROL_APPLICATION"); }
std::string Deployment::adminHelper() const { return textOf("KAVLO_ADMIN_HELPER"); }
std::optional<std::string> Deployment::sessionSwitchCommand() const {
    return optionalTextOf("KAVLO_SESSION_SWITCH_COMMAND");
}
std::optional<std::string> Deployment::thumbnailCache() const { return optionalTextOf("KAVLO_THUMBNAIL_CACHE"); }
std::string Deployment::lockLogoutCommand() const { return textOf("KAVLO_LOCK_LOGOUT_COMMAND"); }

}  // namespace kavlo
