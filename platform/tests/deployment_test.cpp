#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/deployment/BuildInfo.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;

namespace {

// Collects what the log receives while it lives.
class LogCapture {
public:
    LogCapture() {
        log::resetSinks();
        log::addCallbackSink([this](log::Level level, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, message});
        });
    }
    ~LogCapture() { log::resetSinks(); }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [level, m] : lines_) out += m + "\n";
        return out;
    }
    std::vector<std::string> at(log::Level wanted) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [level, m] : lines_) {
            if (level == wanted) out.push_back(m);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

struct TextSetting {
    const char* name;
    std::function<std::string(const Deployment&)> get;
    std::string fallback;
};

std::string orNone(const std::optional<std::string>& v) { return v ? *v : "(none)"; }

TEST(Deployment, TextSettingsHaveTheirDefaultsAndReadTheirOwnVariable) {
    const std::vector<TextSetting> settings = {
        {"KAVLO_PRODUCTION_FILTER_HOST", &Deployment::productionFilterHost, "filter.kavlo.invalid"},
        {"KAVLO_STAGING_FILTER_HOST", &Deployment::stagingFilterHost, "filter-staging.kavlo.invalid"},
        {"KAVLO_PRODUCTION_WEBSERVICE_HOST", &Deployment::productionWebServiceHost, "api.kavlo.invalid"},
        {"KAVLO_STAGING_WEBSERVICE_HOST", &Deployment::stagingWebServiceHost, "api-staging.kavlo.invalid"},
        {"KAVLO_UPDATE_FEED_HOST", &Deployment::updateFeedHost, "updates.kavlo.invalid"},
        {"KAVLO_UPDATE_FEED_PREFIX", &Deployment::updateFeedPrefix, "/kavlo"},
        {"KAVLO_COMMAND_PSEUDO_HOST", &Deployment::commandPseudoHost, "command.kavlo.invalid"},
        {"KAVLO_ORGANISATION_NAME", &Deployment::organisationName, "Kavlo"},
        {"KAVLO_SUPPORT_EMAIL", &Deployment::supportEmail, "support@kavlo.invalid"},
        {"KAVLO_CLIENT_ID", &Deployment::clientId, "B7C19F0A3D86E"},
        {"KAVLO_ADMIN_GROUP", &Deployment::adminGroup, "sudo"},
        {"KAVLO_GUEST_GROUP", &Deployment::guestGroup, "_guest"},
        {"KAVLO_HASHED_INTERFACE", [](const Deployment& d) { return orNone(d.hashedInterface()); }, "(none)"},
        {"KAVLO_DBUS_ADDRESS", [](const Deployment& d) { return orNone(d.dbusAddress()); }, "(none)"},
        {"KAVLO_CA_FILE", [](const Deployment& d) { return orNone(d.caFile()); }, "(none)"},
        {"KAVLO_CERTUTIL", &Deployment::certutil, "/usr/bin/certutil"},
        {"KAVLO_FIREFOX_PROFILES", &Deployment::firefoxProfiles, "~/.mozilla/firefox:~/.config/mozilla/firefox"},
        {"KAVLO_SERVICE_DOMAIN", &Deployment::serviceDomain, "kavlo.invalid"},
        {"KAVLO_PASSWD_FILE", &Deployment::passwdFile, "/etc/passwd"},
        {"KAVLO_GROUP_FILE", &Deployment::groupFile, "/etc/group"},
        {"KAVLO_LOGIN_DEFS", &Deployment::loginDefs, "/etc/login.defs"},
    };
    const Deployment defaults;
    EXPECT_FALSE(defaults.check());
    for (const auto& s : settings) EXPECT_EQ(s.get(defaults), s.fallback) << s.name;

    // Each variable set alone moves exactly its own getter.
    for (const auto& s : settings) {
        const std::string given = std::string("127.0.0.1:4") + std::to_string(s.fallback.size());
        const Deployment d({{s.name, given}});
        for (const auto& other : settings) {
            EXPECT_EQ(other.get(d), other.name == s.name ? given : other.fallback)
                << other.name << " with only " << s.name << " set";
        }
    }
    // An empty optional setting means none (an empty line in the environment file).
    EXPECT_FALSE(Deployment({{"KAVLO_CA_FILE", ""}}).caFile());
    EXPECT_FALSE(Deployment({{"KAVLO_DBUS_ADDRESS", ""}}).dbusAddress());
    // The resource folder defaults to the installed data folder.
    EXPECT_TRUE(contains(defaults.resourceDir(), "kavlo")) << defaults.resourceDir();
    EXPECT_EQ(Deployment({{"KAVLO_RESOURCE_DIR", "/src/resources"}}).resourceDir(), "/src/resources");
}

TEST(Deployment, NumericSettingsDefaultsAndValues) {
    const Deployment d;
    EXPECT_EQ(d.maxHeaderLine(), 65536u);
    EXPECT_EQ(d.maxHeaderFields(), 256);
    EXPECT_EQ(d.maxBody(), 16u << 20);
    EXPECT_EQ(d.maxPlist(), 10u << 20);
    EXPECT_EQ(d.maxPackage(), 1ull << 30);
    EXPECT_EQ(d.fetchTimeout(), 120.0);

    const Deployment set({{"KAVLO_MAX_HEADER_LINE", "8K"},
                          {"KAVLO_MAX_HEADER_FIELDS", "12"},
                          {"KAVLO_MAX_BODY", "1024"},
                          {"KAVLO_MAX_PLIST", "3 MiB"},
                          {"KAVLO_MAX_PACKAGE", "2G"},
                          {"KAVLO_FETCH_TIMEOUT", "250ms"}});
    EXPECT_FALSE(set.check());
    EXPECT_EQ(set.maxHeaderLine(), 8192u);
    EXPECT_EQ(set.maxHeaderFields(), 12);
    EXPECT_EQ(set.maxBody(), 1024u);
    EXPECT_EQ(set.maxPlist(), 3u << 20);
    EXPECT_EQ(set.maxPackage(), 2ull << 30);
    EXPECT_DOUBLE_EQ(set.fetchTimeout(), 0.25);
}

TEST(Deployment, NumberParsers) {
    struct SizeCase {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    const std::vector<SizeCase> sizes = {
        {"0", 0},
        {"65536", 65536},
        {" 12 ", 12},
        {"1k", 1024},
        {"1KiB", 1024},
        {"16M", 16u << 20},
        {"16 mib", 16u << 20},
        {"1GiB", 1ull << 30},
        {"7B", 7},
        {"", std::nullopt},
        {"12x", std::nullopt},
        {"-1", std::nullopt},
        {"1MB", std::nullopt},
        {"1.5M", std::nullopt},
        {"M", std::nullopt},
        {"0x10", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"17179869184G", std::nullopt},  // 2^34 GiB: past 64 bits
    };
    for (const auto& c : sizes) EXPECT_EQ(Deployment::parseSize(c.text), c.bytes) << '"' << c.text << '"';

    struct IntegerCase {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const std::vector<IntegerCase> integers = {
        {"0", 0},
        {"256", 256},
        {"-3", -3},
        {"+4", 4},
        {" 5\t", 5},
        {"", std::nullopt},
        {"5x", std::nullopt},
        {"1 2", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"1e3", std::nullopt},
        {"0.5", std::nullopt},
    };
    for (const auto& c : integers) EXPECT_EQ(Deployment::parseInteger(c.text), c.value) << '"' << c.text << '"';

    struct SecondsCase {
        const char* text;
        std::optional<double> seconds;
    };
    const std::vector<SecondsCase> seconds = {
        {"120", 120.0},        {"0.5", 0.5},
        {"2s", 2.0},           {"1500ms", 1.5},
        {" 3 s", 3.0},         {"0", 0.0},
        {"", std::nullopt},    {"s", std::nullopt},
        {"-1", std::nullopt},  {"abc", std::nullopt},
        {"1e3", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt}, {"2 min", std::nullopt},
    };
    for (const auto& c : seconds) EXPECT_EQ(Deployment::parseSeconds(c.text), c.seconds) << '"' << c.text << '"';
}

// A value that does not parse is a clear error naming the variable, never a silent 0.
TEST(Deployment, InvalidValuesAreReportedByName) {
    struct Case {
        const char* name;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"KAVLO_MAX_BODY", "16 megabytes"}, {"KAVLO_MAX_HEADER_LINE", ""},   {"KAVLO_MAX_HEADER_FIELDS", "-5"},
        {"KAVLO_MAX_PACKAGE", "1TB"},       {"KAVLO_FETCH_TIMEOUT", "soon"}, {"KAVLO_REDIRECTOR", "nft"},
        {"KAVLO_ROOT", "relative/root"},    {"KAVLO_ROOT", "/srv/../etc"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        const Deployment d({{c.name, c.value}});
        auto e = d.check();
        ASSERT_TRUE(e) << c.name << "=" << c.value;
        EXPECT_EQ(e->domain, kDeploymentErrorDomain);
        EXPECT_EQ(e->code, Deployment::kInvalidSetting);
        EXPECT_TRUE(contains(e->localizedDescription(), c.name)) << e->localizedDescription();
        EXPECT_TRUE(contains(logs.all(), c.name)) << "logged at start: " << logs.all();
    }
    // The getters keep the defaults rather than a half-read number.
    const Deployment bad({{"KAVLO_MAX_BODY", "12x"}, {"KAVLO_FETCH_TIMEOUT", "-1"}, {"KAVLO_REDIRECTOR", "nft"}});
    EXPECT_EQ(bad.maxBody(), 16u << 20);
    EXPECT_EQ(bad.fetchTimeout(), 120.0);
    EXPECT_EQ(bad.redirector(), "pf");
    // Every bad variable is in the one message.
    const std::string all = bad.check()->localizedDescription();
    for (const char* name : {"KAVLO_MAX_BODY", "KAVLO_FETCH_TIMEOUT", "KAVLO_REDIRECTOR"}) {
        EXPECT_TRUE(contains(all, name)) << all;
    }
    EXPECT_EQ(Deployment({{"KAVLO_REDIRECTOR", "kext"}}).redirector(), "kext");
}

TEST(Deployment, GenericGetters) {
    const Deployment d({{"KAVLO_LATER_NUMBER", "42"},
                        {"KAVLO_LATER_SIZE", "2K"},
                        {"KAVLO_LATER_TIME", "1.5"},
                        {"KAVLO_LATER_JUNK", "4two"},
                        {"KAVLO_LATER_EMPTY", ""}});
    EXPECT_EQ(d.get("KAVLO_LATER_NUMBER", "x"), "42");
    EXPECT_EQ(d.get("KAVLO_LATER_ABSENT", "fallback"), "fallback");
    EXPECT_EQ(d.get("KAVLO_LATER_EMPTY", "fallback"), "") << "an empty value is a value";
    EXPECT_EQ(d.value("KAVLO_LATER_ABSENT"), std::nullopt);
    EXPECT_EQ(d.getInteger("KAVLO_LATER_NUMBER", 7), 42);
    EXPECT_EQ(d.getInteger("KAVLO_LATER_ABSENT", 7), 7);
    EXPECT_EQ(d.getSize("KAVLO_LATER_SIZE", 1), 2048u);
    EXPECT_EQ(d.getSeconds("KAVLO_LATER_TIME", 9), 1.5);
    EXPECT_EQ(d.getSeconds("KAVLO_LATER_ABSENT", 9), 9.0);
    // Set but not a number: no value at all, not the default and not 0.
    EXPECT_EQ(d.getInteger("KAVLO_LATER_JUNK", 7), std::nullopt);
    EXPECT_EQ(d.getSize("KAVLO_LATER_JUNK", 7), std::nullopt);
    EXPECT_EQ(d.getSeconds("KAVLO_LATER_JUNK", 7), std::nullopt);
    EXPECT_EQ(d.getInteger("KAVLO_LATER_EMPTY", 7), std::nullopt);
    // Variables outside KAVLO_* are no settings.
    EXPECT_EQ(Deployment({{"HOME", "/root"}}).value("HOME"), std::nullopt);
}

TEST(Deployment, MissingSecretsAreNamedInTheError) {
    const Deployment d({{Deployment::kKeychainPassword, "pw"},
                        {Deployment::kClientKey, ""},
                        {Deployment::kFilterProofConstant, "REPLACE-ME-with-the-maker-value"}});
    struct Case {
        std::vector<std::string> required;
        std::vector<std::string> named;    // must appear in the message
        std::vector<std::string> unnamed;  // must not
    };
    const std::vector<Case> cases = {
        {{Deployment::kKeychainPassword}, {}, {}},
        {{Deployment::kBundlePassphrase}, {"missing setting KAVLO_BUNDLE_PASSPHRASE"}, {"KAVLO_KEYCHAIN_PASSWORD"}},
        {{Deployment::kClientKey}, {"missing setting KAVLO_CLIENT_KEY"}, {}},  // empty counts as missing
        {{Deployment::kKeychainPassword, Deployment::kBundlePassphrase, Deployment::kKextConstant},
         {"missing settings", "KAVLO_BUNDLE_PASSPHRASE", "KAVLO_KEXT_CONSTANT"},
         {"KAVLO_KEYCHAIN_PASSWORD"}},
        {{Deployment::kFilterProofConstant}, {"KAVLO_FILTER_PROOF_CONSTANT", "placeholder"}, {"missing"}},
        {{"KAVLO_SOME_LATER_CONSTANT"}, {"missing setting KAVLO_SOME_LATER_CONSTANT"}, {}},
    };
    for (const auto& c : cases) {
        auto e = d.requireSecrets(c.required);
        std::string label;
        for (const auto& n : c.required) label += n + " ";
        if (c.named.empty()) {
            EXPECT_FALSE(e) << label << e->localizedDescription();
            continue;
        }
        ASSERT_TRUE(e) << label;
        EXPECT_EQ(e->code, Deployment::kMissingSetting);
        const std::string message = e->localizedDescription();
        for (const auto& n : c.named) EXPECT_TRUE(contains(message, n)) << label << ": " << message;
        for (const auto& n : c.unnamed) EXPECT_FALSE(contains(message, n)) << label << ": " << message;
        EXPECT_FALSE(contains(message, "REPLACE-ME")) << "values stay out of the message";
    }
    EXPECT_TRUE(d.requireSecrets({Deployment::kKeychainPassword, Deployment::kXmlPlaceholderKey}));

    EXPECT_EQ(d.secret(Deployment::kKeychainPassword), "pw");
    EXPECT_EQ(d.secret(Deployment::kClientKey), std::nullopt);
    EXPECT_EQ(d.secret(Deployment::kFilterProofConstant), std::nullopt) << "a placeholder is no secret";
    // No built-in value for any secret.
    const Deployment empty;
    for (const auto& name : Deployment::knownSecrets()) EXPECT_EQ(empty.secret(name), std::nullopt) << name;
    auto all = empty.requireSecrets(Deployment::knownSecrets());
    ASSERT_TRUE(all);
    for (const auto& name : Deployment::knownSecrets()) {
        EXPECT_TRUE(contains(all->localizedDescription(), name)) << name;
    }
}

TEST(Deployment, DescribeAndLogsNeverShowSecretValues) {
    LogCapture logs;
    Deployment::Environment env = {
        {"KAVLO_ROOT", "/tmp/kavlo-root"},
        {"KAVLO_MAX_BODY", "1M"},
        {"KAVLO_FETCH_TIMEOUT", "hidden-junk-value"},    // invalid, not a secret: its value may show
        {"KAVLO_KEYCHAIN_PASWORD", "typo-secret-7781"},  // a misspelt secret: unknown, value hidden
        {"KAVLO_TEST_PKI", "/build/test-pki"},           // the test harness, not a setting
    };
    for (const auto& name : Deployment::knownSecrets()) env[name] = "secret-of-" + name;
    env[Deployment::kBundlePassphrase] = "";
    const Deployment d(env);
    const std::string text = d.describe();

    for (const auto& name : Deployment::knownSecrets()) {
        EXPECT_FALSE(contains(text, "secret-of-" + name)) << text;
        EXPECT_FALSE(contains(logs.all(), "secret-of-" + name)) << logs.all();
    }
    EXPECT_FALSE(contains(text, "typo-secret-7781")) << text;
    EXPECT_FALSE(contains(logs.all(), "typo-secret-7781")) << logs.all();

    EXPECT_TRUE(contains(text, "KAVLO_KEYCHAIN_PASSWORD=(set)\n")) << text;
    EXPECT_TRUE(contains(text, "KAVLO_BUNDLE_PASSPHRASE=(missing)\n")) << text;
    EXPECT_TRUE(contains(text, "KAVLO_ROOT=/tmp/kavlo-root\n")) << text;
    EXPECT_TRUE(contains(text, "KAVLO_MAX_BODY=1M\n")) << text;
    EXPECT_TRUE(contains(text, "KAVLO_CLIENT_ID=B7C19F0A3D86E (default)\n")) << text;
    EXPECT_TRUE(contains(text, "KAVLO_CA_FILE=(none)\n")) << text;
    EXPECT_TRUE(contains(text, "KAVLO_KEYCHAIN_PASWORD=(set; unknown setting)\n")) << text;
    EXPECT_FALSE(contains(text, "KAVLO_TEST_PKI")) << text;

    // The typo is warned about, with the name it was probably meant to be.
    const auto warnings = logs.at(log::kWarn);
    ASSERT_EQ(warnings.size(), 1u) << logs.all();
    EXPECT_TRUE(contains(warnings[0], "KAVLO_KEYCHAIN_PASWORD")) << warnings[0];
    EXPECT_TRUE(contains(warnings[0], "did you mean KAVLO_KEYCHAIN_PASSWORD")) << warnings[0];
}

TEST(Deployment, FromEnvironmentReadsTheProcessEnvironment) {
    ASSERT_EQ(::setenv("KAVLO_SUPPORT_EMAIL", "help@example.test", 1), 0);
    ASSERT_EQ(::setenv("KAVLO_KEXT_CONSTANT", "k", 1), 0);
    ASSERT_EQ(::setenv("KAVLO_MAX_BODY", "2K", 1), 0);
    ASSERT_EQ(::setenv("KAVLO_ROOT", "/tmp/r/", 1), 0);
    const Deployment d = Deployment::fromEnvironment();
    EXPECT_EQ(d.supportEmail(), "help@example.test");
    EXPECT_EQ(d.secret(Deployment::kKextConstant), "k");
    EXPECT_EQ(d.maxBody(), 2048u);
    EXPECT_EQ(d.root(), "/tmp/r");
    EXPECT_EQ(d.value("PATH"), std::nullopt);
    EXPECT_FALSE(contains(d.describe(), "PATH="));
}

TEST(Deployment, PathsResolveBelowTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* resolved;  // nullptr: refused
    };
    const std::vector<Case> cases = {
        {"/", "/Library/Kavlo/Keychains", "/Library/Kavlo/Keychains"},
        {"/tmp/r", "/Library/Kavlo/Keychains", "/tmp/r/Library/Kavlo/Keychains"},
        {"/tmp/r/", "/var/log/Kavlo/", "/tmp/r/var/log/Kavlo"},
        {"//tmp//r/./", "//Library/./Kavlo//x", "/tmp/r/Library/Kavlo/x"},
        {"/tmp/r", "/", "/tmp/r"},
        {"/", "/", "/"},
        {"/tmp/r", "/a/..b/c..", "/tmp/r/a/..b/c.."},  // dots inside a name are names
        {"/tmp/r", "Library/Kavlo", nullptr},
        {"/tmp/r", "", nullptr},
        {"/tmp/r", "/Library/../../etc/passwd", nullptr},
        {"/tmp/r", "/..", nullptr},
        {"/tmp/r", "/Library/Kavlo/..", nullptr},
    };
    for (const auto& c : cases) {
        const Deployment d({{"KAVLO_ROOT", c.root}});
        ASSERT_FALSE(d.check()) << c.root;
        auto p = d.resolve(c.path);
        if (c.resolved) {
            ASSERT_TRUE(p) << c.root << " + " << c.path;
            EXPECT_EQ(p->string(), c.resolved) << c.root << " + " << c.path;
            EXPECT_EQ(d.path(c.path), *p);
        } else {
            EXPECT_FALSE(p) << c.root << " + " << c.path << " -> " << p->string();
        }
    }
    EXPECT_EQ(Deployment().root(), "/");
    EXPECT_FALSE(Deployment({{"KAVLO_ROOT", "/tmp/r"}}).resolve(std::string_view("/a\0b", 4))) << "NUL in a path";
}

TEST(DeploymentDeathTest, PathOutsideTheRootAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Deployment d({{"KAVLO_ROOT", "/tmp/r"}});
    EXPECT_DEATH(d.path("/Library/../../etc"), "not an absolute path below the root");
    EXPECT_DEATH(d.path("relative"), "not an absolute path below the root");
}

TEST(Deployment, BackgroundApplicationNames) {
    const auto defaults = Deployment().bgappNames();
    for (const char* name : {"Google", "Chrome", "Handler", "com.apple.WebKit.Networking", "chrome", "Web Content"}) {
        EXPECT_NE(std::find(defaults.begin(), defaults.end(), name), defaults.end()) << name;
    }
    EXPECT_EQ(Deployment({{"KAVLO_BGAPP_NAMES", " a ,b c,,d,"}}).bgappNames(),
              (std::vector<std::string>{"a", "b c", "d"}));
    EXPECT_TRUE(Deployment({{"KAVLO_BGAPP_NAMES", ""}}).bgappNames().empty());
}

// Folder and program lists take commas or colons; a blank item is no item.
TEST(Deployment, FolderAndProgramLists) {
    EXPECT_EQ(Deployment().firefoxProfileFolders(),
              (std::vector<std::string>{"~/.mozilla/firefox", "~/.config/mozilla/firefox"}));
    EXPECT_EQ(Deployment({{"KAVLO_FIREFOX_PROFILES", " ~/a b ,/srv/ff::~/c,"}}).firefoxProfileFolders(),
              (std::vector<std::string>{"~/a b", "/srv/ff", "~/c"}));
    EXPECT_TRUE(Deployment({{"KAVLO_FIREFOX_PROFILES", ":"}}).firefoxProfileFolders().empty());
    const auto browsers = Deployment().chromiumBrowsers();
    EXPECT_NE(std::find(browsers.begin(), browsers.end(), "/usr/bin/chromium"), browsers.end());
    EXPECT_EQ(Deployment({{"KAVLO_CHROMIUM_BROWSERS", "/opt/x/chrome,/usr/bin/y"}}).chromiumBrowsers(),
              (std::vector<std::string>{"/opt/x/chrome", "/usr/bin/y"}));
}

// The shipped environment file: only known names (a typo there would leave a default in force),
// every secret present, the keychain password of the original system, placeholders refused.
TEST(Deployment, ShippedEnvironmentFile) {
    std::ifstream in(test::sourceDir() / "packaging/kavlo.env");
    ASSERT_TRUE(in) << "packaging/kavlo.env";
    Deployment::Environment env;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << "line " << number << ": " << line;
        const std::string name = line.substr(0, eq);
        ASSERT_TRUE(name.starts_with("KAVLO_")) << "line " << number;
        ASSERT_FALSE(env.count(name)) << name << " twice";
        env[name] = line.substr(eq + 1);
    }
    LogCapture logs;
    const Deployment d(env);
    EXPECT_FALSE(d.check()) << d.check()->localizedDescription();
    EXPECT_TRUE(logs.at(log::kWarn).empty()) << logs.all();
    for (const auto& name : Deployment::knownSecrets()) EXPECT_TRUE(env.count(name)) << name << " not in the file";
    EXPECT_EQ(d.secret(Deployment::kKeychainPassword), "tqz5w8rhe");
    auto e = d.requireSecrets(Deployment::knownSecrets());
    if (e) {
        EXPECT_TRUE(contains(e->localizedDescription(), "placeholder")) << e->localizedDescription();
    }
    EXPECT_FALSE(d.requireSecrets({Deployment::kKeychainPassword}));
}

// The applications' file: world-readable, no secret in it, read through readEnvironmentFile; the
// process's own KAVLO_* variables win over it, and a missing file leaves the defaults.
TEST(Deployment, ApplicationsReadTheirOwnFileAndTheirEnvironmentOverIt) {
    const auto shipped = Deployment::readEnvironmentFile(test::sourceDir() / "packaging/apps.env");
    ASSERT_TRUE(shipped);
    for (const auto& name : Deployment::knownSecrets()) EXPECT_FALSE(shipped->count(name)) << name << " is a secret";
    EXPECT_TRUE(shipped->count(Deployment::kUIHashPlaceholder));
    {
        LogCapture logs;
        const Deployment d(*shipped);
        EXPECT_FALSE(d.check());
        EXPECT_TRUE(logs.at(log::kWarn).empty()) << logs.all();
        // The shipped value is the placeholder: no hash until the maker's value is set.
        EXPECT_EQ(d.secret(Deployment::kUIHashPlaceholder), std::nullopt);
    }

    const std::string file = ::testing::TempDir() + "/apps-test.env";
    std::ofstream(file) << "# comment\n\nKAVLO_UI_HASH_PLACEHOLDER=ABCDE12345\nKAVLO_CONTROL_PORT=61000\n"
                           "  KAVLO_WEBSITE_URL = https://web.example\nnot a setting\nKAVLO_CONTROL_HOST=file-host\n";
    ASSERT_EQ(::setenv("KAVLO_APPS_ENV", file.c_str(), 1), 0);
    ASSERT_EQ(::setenv("KAVLO_CONTROL_HOST", "env-host", 1), 0);
    {
        LogCapture logs;
        const Deployment d = Deployment::forApplications();
        EXPECT_EQ(d.secret(Deployment::kUIHashPlaceholder), "ABCDE12345");
        EXPECT_EQ(d.controlPort(), 61000);
        EXPECT_EQ(d.controlHost(), "env-host");
        EXPECT_EQ(d.websiteURL(), "https://web.example");
        EXPECT_TRUE(contains(logs.all(), "not NAME=value")) << logs.all();
        EXPECT_FALSE(contains(d.describe(), "KAVLO_APPS_ENV"));
    }
    ::unsetenv("KAVLO_CONTROL_HOST");
    ASSERT_EQ(::setenv("KAVLO_APPS_ENV", (file + ".missing").c_str(), 1), 0);
    {
        LogCapture logs;
        const Deployment d = Deployment::forApplications();
        EXPECT_EQ(d.controlHost(), "localhost");
        EXPECT_EQ(d.controlPort(), 60440);
        EXPECT_EQ(d.secret(Deployment::kUIHashPlaceholder), std::nullopt);
        EXPECT_TRUE(contains(logs.all(), "cannot read")) << logs.all();
    }
    ::unsetenv("KAVLO_APPS_ENV");
    std::remove(file.c_str());
}

// The README's settings table names every setting the code knows.
TEST(Deployment, ReadmeDocumentsEverySetting) {
    const std::string readme = test::readFile(test::sourceDir() / "README.md");
    std::istringstream lines(Deployment().describe());
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find('='));
        EXPECT_TRUE(contains(readme, "`" + name + "`")) << name << " is not documented in README.md";
    }
}

TEST(BuildInfo, VersionsComeFromTheBuild) {
    EXPECT_FALSE(BuildInfo::shortVersion().empty());
    EXPECT_FALSE(BuildInfo::packageVersion().empty());
    EXPECT_NE(BuildInfo::shortVersion().find('.'), std::string::npos) << BuildInfo::shortVersion();
    for (char c : BuildInfo::packageVersion()) EXPECT_TRUE(c >= '0' && c <= '9') << BuildInfo::packageVersion();
}

// Checked against sha256sum of this test program's own file.
TEST(BuildInfo, UniqueIdIsTheDigestOfTheRunningExecutable) {
    const std::string id = BuildIdentity::uniqueId();
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(&BuildIdentity::uniqueId(), &BuildIdentity::uniqueId()) << "computed once";

    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    auto r = test::ChildProcess::run({"sha256sum", self.string()});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    std::string expected = r.out.substr(0, 64);
    for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(id, expected);
}

}  // namespace
