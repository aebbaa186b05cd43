#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Value.h"
#include "service/KavloService/Base/PersistentData.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateRun.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrivateRunVariable = "KAVLO_TEST_EXEC_WITH_PRIVATE_RUN";

// Started as a child with kPrivateRunVariable set, this test program becomes the service in a
// mount namespace of its own where /run is empty (no system bus, no logind state) and the DMI
// folder, when the host has one, is empty: the machine the service must start on regardless.
// Runs before gtest, so the exec'd service keeps this process's pid, output and signals.
const bool kExecedWithPrivateRun = [] {
    const char* program = std::getenv(kPrivateRunVariable);
    if (!program) return false;
    std::string path = program;
    unsetenv(kPrivateRunVariable);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "private run: %s\n", std::strerror(errno));
        _exit(97);
    }
    struct stat st {};
    if (stat("/sys/class/dmi/id", &st) == 0 && mount("tmpfs", "/sys/class/dmi/id", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "private dmi: %s\n", std::strerror(errno));
        _exit(97);
    }
    char* argv[] = {path.data(), nullptr};
    execv(path.c_str(), argv);
    std::fprintf(stderr, "exec %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(98);
}();

fs::path serviceBinary() { return test::ServiceProcess::builtService(); }

std::string passwdText(const std::vector<int>& uids) {
    std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    for (int uid : uids) {
        text += "user" + std::to_string(uid) + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                "::/home/user" + std::to_string(uid) + ":/bin/bash\n";
    }
    return text;
}

void replaceByRename(const fs::path& path, const std::string& text) {
    fs::path temp = path.string() + ".new";
    std::ofstream(temp) << text;
    fs::rename(temp, path);
}

// The program binds its fixed ports and loads its packet-filter table, so every case that
// starts it runs it in a private network namespace.
class ServiceStartTest : public ::testing::Test {
protected:
    ServiceStartTest() {
        fs::create_directories(fixtures());
        std::ofstream(fixtures() / "passwd") << passwdText({1000, 1001});
        std::ofstream(fixtures() / "localtime") << "TZif";
    }

    fs::path fixtures() const { return root.path() / "fixtures"; }
    fs::path logFile() const { return root.under("/var/log/Kavlo/KavloService.log"); }
    fs::path secureFile() const { return root.under("/Library/Kavlo/Keychains/KavloService.sdata.keychain"); }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env{
            {"KAVLO_ROOT", root.path().string()},
            {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
            {"KAVLO_CLIENT_KEY", "test-client-key"},
            {"KAVLO_DBUS_ADDRESS", test::privateBusAddress()},
            {"KAVLO_PASSWD_FILE", (fixtures() / "passwd").string()},
            {"KAVLO_GROUP_FILE", (fixtures() / "group").string()},
            {"KAVLO_LOCALTIME_FILE", (fixtures() / "localtime").string()},
            // A literal address: resolving the filter server's name needs no network.
            {"KAVLO_PRODUCTION_FILTER_HOST", "127.0.0.1:9"},
            {"KAVLO_STAGING_FILTER_HOST", "127.0.0.1:9"},
        };
        env.merge(test::serviceSecrets());
        return env;
    }

    // Starts the service in the namespace and waits until it says it is ready.
    std::unique_ptr<test::ServiceProcess> startService(std::map<std::string, std::string> env,
                                                       bool privateRun = false) {
        test::ServiceProcessOptions options;
        options.env = std::move(env);
        options.host = &host;
        if (privateRun) {
            options.env[kPrivateRunVariable] = serviceBinary().string();
            options.argv = {fs::read_symlink("/proc/self/exe").string()};
        }
        auto service = std::make_unique<test::ServiceProcess>();
        EXPECT_TRUE(service->start(std::move(options))) << service->error();
        return service;
    }

    // SIGTERM (or another signal) and the whole result.
    static test::ChildResult stop(test::ServiceProcess& service, int sig = SIGTERM) { return service.stop(sig); }

    std::string logText() const { return test::readFile(logFile()); }

    // Waits (bounded) until the log file holds `text`.
    bool logEventually(const std::string& text) const {
        return test::eventually([&] { return fs::exists(logFile()) && logText().find(text) != std::string::npos; },
                                std::chrono::seconds(30));
    }

    PersistentDataOptions storeOptions() const {
        PersistentDataOptions o;
        o.appName = "KavloService";
        o.filePath = root.under("/Library/Kavlo/Service/kavlo_service.data").string();
        o.keychainDirectory = root.under("/Library/Kavlo/Keychains").string();
        o.keychainPassword = "test-keychain-password";
        return o;
    }

    test::TestHost host;
    test::TempRoot root;
};

TEST_F(ServiceStartTest, ASecretMissingOrMalformedStopsTheStartAndIsNamed) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> change;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {"no keychain password", {{"KAVLO_KEYCHAIN_PASSWORD", ""}}, {"KAVLO_KEYCHAIN_PASSWORD"}},
        {"no client key", {{"KAVLO_CLIENT_KEY", ""}}, {"KAVLO_CLIENT_KEY"}},
        {"the shipped placeholder", {{"KAVLO_CLIENT_KEY", "REPLACE-ME-client-key"}}, {"KAVLO_CLIENT_KEY"}},
        {"neither",
         {{"KAVLO_CLIENT_KEY", ""}, {"KAVLO_KEYCHAIN_PASSWORD", ""}},
         {"KAVLO_CLIENT_KEY", "KAVLO_KEYCHAIN_PASSWORD"}},
        {"no filter-proof constant", {{"KAVLO_FILTER_PROOF_CONSTANT", ""}}, {"KAVLO_FILTER_PROOF_CONSTANT"}},
        {"a filter-proof constant one short",
         {{"KAVLO_FILTER_PROOF_CONSTANT", "Xr7Lm2Qw9Tz4Kp6"}},
         {"malformed", "KAVLO_FILTER_PROOF_CONSTANT"}},
        {"a filter-proof constant with a space",
         {{"KAVLO_FILTER_PROOF_CONSTANT", "Xr7Lm2Qw 9Tz4Kp6"}},
         {"KAVLO_FILTER_PROOF_CONSTANT"}},
        {"no REST login token", {{"KAVLO_REST_LOGIN_TOKEN", ""}}, {"KAVLO_REST_LOGIN_TOKEN"}},
        {"an optional secret set but malformed",
         {{"KAVLO_XML_PLACEHOLDER_KEY", "nine-char"}},
         {"KAVLO_XML_PLACEHOLDER_KEY"}},
        {"a control character in a key", {{"KAVLO_CLIENT_KEY", "key\x01tail"}}, {"KAVLO_CLIENT_KEY"}},
        {"a lock token constant one long",
         {{"KAVLO_LOCK_TOKEN_CONSTANT", "K9lockCSTx"}},
         {"KAVLO_LOCK_TOKEN_CONSTANT"}},
        {"a lock token constant one short", {{"KAVLO_LOCK_TOKEN_CONSTANT", "K9lockCS"}}, {"KAVLO_LOCK_TOKEN_CONSTANT"}},
        {"a lock token constant with a space",
         {{"KAVLO_LOCK_TOKEN_CONSTANT", "K9lo kCST"}},
         {"malformed", "KAVLO_LOCK_TOKEN_CONSTANT"}},
        {"a lock token constant with a tab",
         {{"KAVLO_LOCK_TOKEN_CONSTANT", "K9lo\tkCST"}},
         {"KAVLO_LOCK_TOKEN_CONSTANT"}},
        {"the kernel-extension redirector without its constant",
         {{"KAVLO_REDIRECTOR", "kext"}, {"KAVLO_KEXT_CONSTANT", ""}},
         {"KAVLO_KEXT_CONSTANT"}},
        {"one missing and one malformed",
         {{"KAVLO_SESSIONLESS_KEY", ""}, {"KAVLO_FILTER_PROOF_CONSTANT", "x"}},
         {"KAVLO_SESSIONLESS_KEY", "KAVLO_FILTER_PROOF_CONSTANT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto env = environment();
        for (const auto& [k, v] : c.change) env[k] = v;
        test::ChildProcess::Options options;
        options.env = env;
        auto result = test::ChildProcess::run({serviceBinary().string()}, options);
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_NE(result.exitCode, 0) << result.describe();
        EXPECT_EQ(result.signal, 0) << result.describe();
        for (const auto& name : c.named) EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
        // The message names a setting, never shows its value.
        for (const auto& [name, value] : c.change) {
            if (value.size() > 3 && name != "KAVLO_REDIRECTOR") {
                EXPECT_EQ(result.err.find(value), std::string::npos) << name;
            }
        }
        // Nothing was set up: no log, no store.
        EXPECT_FALSE(fs::exists(root.under("/var/log/Kavlo")));
        EXPECT_FALSE(fs::exists(root.under("/Library")));
    }
}

TEST_F(ServiceStartTest, RunsUnderATemporaryRootAndStopsCleanlyOnEitherSignal) {
    KAVLO_REQUIRE_TEST_HOST(host);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        auto child = startService(environment());
        auto result = stop(*child, sig);
        EXPECT_TRUE(result.succeeded()) << result.describe();

        const std::string log = logText();
        // The exact line, trailing space included, at info level.
        EXPECT_NE(log.find(" INFO KavloService: ***** Using PF ***** \n"), std::string::npos) << log;
        EXPECT_EQ(log.find(" VERBOSE "), std::string::npos) << log;
        EXPECT_EQ(log.find(" DEBUG "), std::string::npos) << log;
        EXPECT_EQ(log.find("SERVICE RESTART"), std::string::npos) << log;
        EXPECT_NE(log.find("KavloService: stopped"), std::string::npos) << log;

        struct stat st {};
        ASSERT_EQ(stat(secureFile().c_str(), &st), 0) << "no secure store after the stop";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(ServiceStartTest, TheKernelExtensionSettingChoosesTheOtherBackEnd) {
    KAVLO_REQUIRE_TEST_HOST(host);
    auto env = environment();
    env["KAVLO_REDIRECTOR"] = "kext";
    auto child = startService(env);
    auto result = stop(*child);
    EXPECT_TRUE(result.succeeded()) << result.describe();
    const std::string log = logText();
    EXPECT_NE(log.find(" INFO KavloService: ***** Using KEXT ***** \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Using PF"), std::string::npos) << log;
}

TEST_F(ServiceStartTest, EverySecureKeyIsBackAfterStopsAndRestarts) {
    KAVLO_REQUIRE_TEST_HOST(host);
    const Dictionary settings{{"NKEY", Value(false)}, {"LKEY", Value(true)}, {"STKEY", Value(true)}};
    const Dictionary other{{"text", Value("kept")}, {"number", Value(std::int64_t{42})}};
    {
        PersistentData store(storeOptions());
        store.updateSecureDictionary(settings, "SINFO");
        store.updateSecureDictionary(other, "TESTKEY");
        store.flush();
        ASSERT_EQ(store.persistStatus(), 0);
    }

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto child = startService(environment());
        // The service took the switches from the store.
        EXPECT_TRUE(logEventually("Settings: notifier off, diagnostics on, staging servers")) << logText();
        auto result = stop(*child);
        ASSERT_TRUE(result.succeeded()) << result.describe();
    }

    PersistentData store(storeOptions());
    EXPECT_EQ(store.persistStatus(), 0);
    EXPECT_EQ(store.secureDictionaryForKey("SINFO"), std::optional<Dictionary>(settings));
    EXPECT_EQ(store.secureDictionaryForKey("TESTKEY"), std::optional<Dictionary>(other));
    // None of it in the clear.
    const std::string bytes = test::readFile(secureFile());
    for (const char* clear : {"kept", "STKEY", "TESTKEY", "SINFO"}) {
        EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
    }
}

TEST_F(ServiceStartTest, StartsWithoutSystemBusLogindOrDeviceData) {
    KAVLO_REQUIRE_TEST_HOST(host);
    if (!test::canMakePrivateRun()) KAVLO_SKIP_MISSING() << "no mount namespace for a private /run";
    auto env = environment();
    env["KAVLO_DBUS_ADDRESS"] = "";  // the system bus, which the private /run does not have
    auto child = startService(env, /*privateRun=*/true);
    EXPECT_TRUE(logEventually("KavloService: started")) << child->outputSoFar();
    auto result = stop(*child);
    EXPECT_TRUE(result.succeeded()) << result.describe();
    const std::string log = logText();
    EXPECT_NE(log.find(" INFO KavloService: ***** Using PF ***** \n"), std::string::npos) << log;
    // The console user is then followed by the routine check alone.
    EXPECT_NE(log.find("ERROR UserSwitch: Unable to set notification key\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(secureFile()));
}

TEST_F(ServiceStartTest, RemovedAccountsAndZoneChangesReachTheService) {
    KAVLO_REQUIRE_TEST_HOST(host);
    std::ofstream(fixtures() / "passwd") << passwdText({1000, 1001, 1002});
    auto child = startService(environment());

    replaceByRename(fixtures() / "passwd", passwdText({1000}));
    EXPECT_TRUE(logEventually("KavloService: local accounts removed: 1001, 1002")) << logText();

    replaceByRename(fixtures() / "localtime", "TZif-other");
    EXPECT_TRUE(logEventually("KavloService: system clock or time zone changed")) << logText();

    auto result = stop(*child);
    EXPECT_TRUE(result.succeeded()) << result.describe();
}

}  // namespace
