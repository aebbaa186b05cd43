#pragma once

// The deployment settings: every host name, limit and built-in secret the system does not fix
// in code, read once at start from KAVLO_* environment variables. `main` makes one and passes it
// down; tests build their own from a map. Immutable once made, so it may be read from any thread.
//
// Secrets have no default: `requireSecrets` at start turns a missing one into an error naming it.
// A secret's value is never logged; `describe` shows only whether it is set.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"

namespace kavlo {

inline constexpr const char* kDeploymentErrorDomain = "KavloDeploymentErrorDomain";

class Deployment {
public:
    using Environment = std::map<std::string, std::string>;

    enum ErrorCode : std::int64_t {
        kMissingSetting = 1,  // a required secret is absent, empty or still the placeholder
        kInvalidSetting = 2,  // a value that does not parse or is out of its range
    };

    // Names of the secrets.
    static constexpr const char* kClientKey = "KAVLO_CLIENT_KEY";
    static constexpr const char* kKeychainPassword = "KAVLO_KEYCHAIN_PASSWORD";
    static constexpr const char* kBundlePassphrase = "KAVLO_BUNDLE_PASSPHRASE";
    static constexpr const char* kFilterProofConstant = "KAVLO_FILTER_PROOF_CONSTANT";
    static constexpr const char* kKextConstant = "KAVLO_KEXT_CONSTANT";
    static constexpr const char* kRestDefaultClientKey = "KAVLO_REST_DEFAULT_CLIENT_KEY";
    static constexpr const char* kRestSessionlessToken = "KAVLO_REST_SESSIONLESS_TOKEN";
    static constexpr const char* kRestFallbackSessionlessToken = "KAVLO_REST_FALLBACK_SESSIONLESS_TOKEN";
    static constexpr const char* kRestLoginToken = "KAVLO_REST_LOGIN_TOKEN";
    static constexpr const char* kXmlPlaceholderKey = "KAVLO_XML_PLACEHOLDER_KEY";
    // The REST bridge's shared key of the sessionless calls.
    static constexpr const char* kSessionlessKey = "KAVLO_SESSIONLESS_KEY";
    // The 9-character constant of the tokens exchanged with the lock application.
    static constexpr const char* kLockTokenConstant = "KAVLO_LOCK_TOKEN_CONSTANT";

    // The applications' "hash" field value. Not a secret: every application carries it and
    // the service does not check it, so it lives in the world-readable apps.env.
    static constexpr const char* kUIHashPlaceholder = "KAVLO_UI_HASH_PLACEHOLDER";
    // The applications' settings file, and the variable that names another (tests).
    static constexpr const char* kAppsEnvFile = "/etc/kavlo/apps.env";
    static constexpr const char* kAppsEnvironmentVariable = "KAVLO_APPS_ENV";

    // A secret whose value starts with this is treated as missing: the shipped environment file
    // carries it where the maker has to supply the real value.
    static constexpr std::string_view kPlaceholderPrefix = "REPLACE-ME";

    // Only KAVLO_* entries are kept. Unknown KAVLO_* names are logged as a warning (a typo would
    // otherwise silently leave the default in force); invalid values are logged and reported
    // by check().
    explicit Deployment(Environment environment = {});
    // Deployment({{"KAVLO_ROOT", "/tmp/r"}, ...}) in tests.
    Deployment(std::initializer_list<Environment::value_type> entries) : Deployment(Environment(entries)) {}
    // The process environment.
    static Deployment fromEnvironment();
    // What the applications run with: the apps.env file (KAVLO_APPS_ENV, else kAppsEnvFile;
    // a missing one is logged and the defaults hold), then the process's own KAVLO_* variables.
    static Deployment forApplications();
    // NAME=value lines of an environment file (blank lines and "#" comments skipped, values
    // literal); none with the reason in `problem` when it cannot be read.
    static std::optional<Environment> readEnvironmentFile(const std::filesystem::path& file,
                                                          std::string* problem = nullptr);

    // Every invalid value in one error (kInvalidSetting) naming each variable, or none. A
    // getter of an invalid setting gives its default, so `main` runs this before anything else.
    OptError check() const;
    // An error (kMissingSetting) whose message names every secret of `names` that is absent,
    // empty or still the placeholder; none when all are set.
    OptError requireSecrets(std::initializer_list<std::string_view> names) const;
    OptError requireSecrets(const std::vector<std::string>& names) const;
    // A secret's value; none when absent, empty or the placeholder. There is no default.
    std::optional<std::string> secret(std::string_view name) const;
    // The names of the secrets this system knows of.
    static const std::vector<std::string>& knownSecrets();

    // One "NAME=value" line per setting; defaults are marked "(default)", secrets show only
    // "(set)" or "(missing)", unknown KAVLO_* names are listed without their values.
    std::string describe() const;

    // Generic access for settings without a getter of their own.
    std::optional<std::string> value(std::string_view name) const;
    std::string get(std::string_view name, std::string_view fallback) const;
    // `fallback` when unset; nullopt when set but not a number of that kind (logged).
    std::optional<std::int64_t> getInteger(std::string_view name, std::int64_t fallback) const;
    // Bytes: a decimal number, optionally followed by K, KiB, M, MiB, G or GiB (powers of 1024).
    std::optional<std::uint64_t> getSize(std::string_view name, std::uint64_t fallback) const;
    // Seconds: a non-negative decimal number, optionally followed by "s" or "ms".
    std::optional<double> getSeconds(std::string_view name, double fallback) const;

    // Value parsers the getters use; nullopt when the text is not of that kind.
    static std::optional<std::int64_t> parseInteger(std::string_view text);
    static std::optional<std::uint64_t> parseSize(std::string_view text);
    static std::optional<double> parseSeconds(std::string_view text);

    // KAVLO_ROOT normalised ("/" or "/a/b", no trailing slash).
    const std::string& root() const { return root_; }
    // A system absolute path ("/Library/Kavlo/Keychains") below the root. The path must be
    // absolute and free of ".." (it would climb out of the root): such a path is a bug in the
    // caller, so path() logs it and aborts. For paths that carry outside data, use resolve().
    std::filesystem::path path(std::string_view absolute) const;
    std::optional<std::filesystem::path> resolve(std::string_view absolute) const;

    // Host settings are "host[:port]" text.
    std::string productionFilterHost() const;
    std::string stagingFilterHost() const;
    std::string productionWebServiceHost() const;
    std::string stagingWebServiceHost() const;
    std::string updateFeedHost() const;
    std::string updateFeedPrefix() const;
    std::string commandPseudoHost() const;
    std::string organisationName() const;
    std::string supportEmail() const;
    std::string clientId() const;
    std::string adminGroup() const;
    std::string guestGroup() const;
    // None: the device's own rule picks the interface.
    std::optional<std::string> hashedInterface() const;
    // None: the system bus.
    std::optional<std::string> dbusAddress() const;
    // Extra trust anchors (PEM), none by default.
    std::optional<std::string> caFile() const;
    // "pf" or "kext".
    std::string redirector() const;
    std::string certutil() const;
    // Relative to each user's home when it starts with "~/".
    std::string firefoxProfiles() const;
    // The folders of firefoxProfiles(), separated by commas or colons.
    std::vector<std::string> firefoxProfileFolders() const;
    // Programs of the system (never below the root) whose presence shows a Chromium-family
    // browser is installed; separated by commas or colons.
    std::vector<std::string> chromiumBrowsers() const;
    std::uint64_t maxHeaderLine() const;
    std::int64_t maxHeaderFields() const;
    // New certificate identities one uid may cause per minute (KAVLO_FIRST_SEEN_NAMES_PER_MINUTE).
    std::int64_t firstSeenNamesPerMinute() const;
    std::uint64_t maxBody() const;
    std::uint64_t maxPlist() const;
    std::uint64_t maxPackage() const;
    double fetchTimeout() const;
    // The whole download of an update package (KAVLO_PACKAGE_TIMEOUT).
    double packageTimeout() const;
    std::string serviceDomain() const;
    // KAVLO_RESOURCE_DIR, else installedDataDir().
    std::string resourceDir() const;
    // The installed data folder (share/kavlo), found from where this library was loaded, so an
    // installed tree works at any prefix; the configured install prefix's when that fails.
    static std::string installedDataDir();
    // Comma-separated command names, matched case-sensitively as substrings.
    std::vector<std::string> bgappNames() const;
    std::string passwdFile() const;
    std::string groupFile() const;
    std::string loginDefs() const;
    std::string machineIdFile() const;
    // The system time zone's file, watched for zone changes.
    std::string localtimeFile() const;
    // The lock application's executable, as a system path (resolve it below the root).
    std::string lockApplication() const;
    // The older edition's lock program (not part of this tree).
    std::string sorvelLockApplication() const;
    // Comma-separated application identities of the browsers held while a lock runs.
    std::string lockBrowsers() const;

    // The applications' settings (apps.env).
    // Where the service's control port is.
    std::string controlHost() const;
    std::int64_t controlPort() const;
    // Bases of the web pages the screens open ("/signup", "/terms", … are added to them).
    std::string websiteURL() const;
    std::string supportSiteURL() const;
    std::string dashboardURL() const;
    // The other programs the applications start.
    std::string controlApplication() const;
    std::string sorvelControlApplication() const;
    std::string adminHelper() const;
    // The command that opens the display manager's user switch; none: not offered.
    std::optional<std::string> sessionSwitchCommand() const;
    // The pictures' cache folder; none: $XDG_CACHE_HOME/kavlo/thumbnails.
    std::optional<std::string> thumbnailCache() const;
    // How the lock screen logs its own user out: a program and its first arguments, separated by
    // blanks; the uid is added last.
    std::string lockLogoutCommand() const;

private:
    std::string textOf(std::string_view name) const;
    std::optional<std::string> optionalTextOf(std::string_view name) const;

    std::map<std::string, std::string, std::less<>> env_;
    std::string root_ = "/";
    std::vector<std::string> problems_;
};

}  // namespace kavlo
