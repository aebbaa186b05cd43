#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
    struct stat st{};
    if (stat("/sys/class/dmi/id", &st) == 0 && mount("tmpfs", "/sys/class/dmi/id", "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "private dmi: %s\n", std::strerror(errno));
        _exit(97);
    }
    char* argv[] = {path.data(), nullptr};
    execv(path.c_str(), argv);
    std::fprintf(stderr, "exec %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(98);
}();

// Whether this machine lets a test make a mount namespace (root with CAP_SYS_ADMIN).
bool canMakePrivateRun() {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        bool ok = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path serviceBinary() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "service" / "KavloDravikService";
}

// The readiness socket systemd would give the service (abstract, so no path-length limit).
// Abstract names belong to a network namespace: open it in the service's.
class NotifySocket {
public:
    NotifySocket() {
        static std::atomic<int> counter{0};
        name_ = "@kavlo-notify-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }
    void open() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& name() const { return name_; }
    bool ok() const { return fd_ >= 0; }

    // The messages until one holds `text`; empty when the bound passes first.
    std::string waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::string all;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            all.append(buffer, static_cast<std::size_t>(n)).append("\n");
            if (all.find(text) != std::string::npos) return all;
        }
        return {};
    }

private:
    std::string name_;
    int fd_ = -1;
};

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
        host.call([this] { notify.open(); });
    }

    fs::path fixtures() const { return root.path() / "fixtures"; }
    fs::path logFile() const { return root.under("/var/log/Kavlo/KavloService.log"); }
    fs::path secureFile() const { return root.under("/Library/Kavlo/Keychains/KavloService.sdata.keychain"); }

    std::map<std::string, std::string> environment() const {
        return {
            {"KAVLO_ROOT", root.path().string()},
            {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
            {"KAVLO_CLIENT_KEY", "test-client-key"},
            {"KAVLO_DBUS_ADDRESS", test::privateBusAddress()},
            {"KAVLO_PASSWD_FILE", (fixtures() / "passwd").string()},
            {"KAVLO_GROUP_FILE", (fixtures() / "group").string()},
            {"KAVLO_LOCALTIME_FILE", (fixtures() / "localtime").string()},
            {"NOTIFY_SOCKET", notify.name()},
            // A literal address: resolving the filter server's name needs no network.
            {"KAVLO_PRODUCTION_FILTER_HOST", "127.0.0.1:9"},
            {"KAVLO_STAGING_FILTER_HOST", "127.0.0.1:9"},
        };
    }

    // Starts the service in the namespace and waits until it says it is ready.
    std::unique_ptr<test::ChildProcess> startService(std::map<std::string, std::string> env, bool privateRun = false) {
        test::ChildProcess::Options options;
        options.env = std::move(env);
        std::vector<std::string> argv{serviceBinary().string()};
        if (privateRun) {
            options.env[kPrivateRunVariable] = serviceBinary().string();
            argv = {fs::read_symlink("/proc/self/exe").string()};
        }
        auto child = host.start(argv, options);
        if (!child) {
            ADD_FAILURE() << "no test host: " << host.reason();
            return std::make_unique<test::ChildProcess>();
        }
        EXPECT_EQ(child->error(), "");
        std::string messages = notify.waitFor("READY=1");
        EXPECT_NE(messages, "") << "no READY=1; output so far:\n" << child->outputSoFar();
        return child;
    }

    // SIGTERM (or another signal) and the whole result.
    static test::ChildResult stop(test::ChildProcess& child, int sig = SIGTERM) {
        child.sendSignal(sig);
        return child.wait(std::chrono::seconds(60));
    }

    std::string logText() const { return test::readFile(logFile()); }

    // Waits (bounded) until the log file holds `text`.
    bool logEventually(const std::string& text) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(logFile()) && logText().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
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
    NotifySocket notify;
};

TEST_F(ServiceStartTest, ASecretMissingStopsTheStartAndIsNamed) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> change;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {"no keychain password", {{"KAVLO_KEYCHAIN_PASSWORD", ""}}, {"KAVLO_KEYCHAIN_PASSWORD"}},
        {"no client key", {{"KAVLO_CLIENT_KEY", ""}}, {"KAVLO_CLIENT_KEY"}},
        {"the shipped placeholder", {{"KAVLO_CLIENT_KEY", "REPLACE-ME-client-key"}}, {"KAVLO_CLIENT_KEY"}},
        {"neither", {{"KAVLO_CLIENT_KEY", ""}, {"KAVLO_KEYCHAIN_PASSWORD", ""}},
         {"KAVLO_CLIENT_KEY", "KAVLO_KEYCHAIN_PASSWORD"}},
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
        // Nothing was set up: no log, no store.
        EXPECT_FALSE(fs::exists(root.under("/var/log/Kavlo")));
        EXPECT_FALSE(fs::exists(root.under("/Library")));
    }
}

TEST_F(ServiceStartTest, RunsUnderATemporaryRootAndStopsCleanlyOnEitherSignal) {
    KAVLO_REQUIRE_TEST_HOST(host);
    ASSERT_TRUE(notify.ok());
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

        struct stat st{};
        ASSERT_EQ(stat(secureFile().c_str(), &st), 0) << "no secure store after the stop";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(ServiceStartTest, TheKernelExtensionSettingChoosesTheOtherBackEnd) {
    KAVLO_REQUIRE_TEST_HOST(host);
    ASSERT_TRUE(notify.ok());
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
    ASSERT_TRUE(notify.ok());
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
    ASSERT_TRUE(notify.ok());
    if (!canMakePrivateRun()) KAVLO_SKIP_MISSING() << "no mount namespace for a private /run";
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
    ASSERT_TRUE(notify.ok());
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
