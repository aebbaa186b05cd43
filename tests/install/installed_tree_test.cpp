// The installed tree: `cmake --install` of this build into a temporary prefix gives what the
// systemd unit runs, and the installed service starts from it with no folder settings.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

namespace kavlo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path buildDir() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

ChildResult install(const fs::path& prefix, std::map<std::string, std::string> env = {}) {
    ChildOptions options;
    options.env = std::move(env);
    return ChildProcess::run({KAVLO_CMAKE_COMMAND, "--install", buildDir().string(), "--prefix", prefix.string()},
                             options, std::chrono::seconds(120));
}

class InstalledTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ChildResult r = install(prefix());
        ASSERT_TRUE(r.succeeded()) << r.describe() << r.out;
    }
    fs::path prefix() const { return tree.path() / "prefix"; }
    fs::path service() const { return prefix() / "libexec/kavlo/KavloDravikService"; }

    TempRoot tree;
};

// Only the active edition's notifier starts with the sessions: a fresh install's (the newer one
// unless KAVLO_EDITION says otherwise), and on an upgrade the one the computer was switched to.
TEST_F(InstalledTreeTest, OnlyTheActiveEditionsNotifierStartsWithTheSessions) {
    const fs::path autostart = prefix() / "etc/xdg/autostart";
    const fs::path newer = autostart / "kavlo-notifier.desktop";
    const fs::path older = autostart / "kavlo-sorvel-notifier.desktop";
    ASSERT_TRUE(fs::exists(newer));
    ASSERT_FALSE(fs::exists(older));
    // The computer moved to the older edition (the helper swapped the entries): an upgrade keeps it.
    fs::remove(newer);
    fs::copy_file(prefix() / "share/kavlo/autostart/kavlo-sorvel-notifier.desktop", older);
    ChildResult r = install(prefix());
    ASSERT_TRUE(r.succeeded()) << r.describe() << r.out;
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_THAT(readFile(older),
                HasSubstr("\nExec=" + (prefix() / "libexec/kavlo/KavloSorvelNotifier").string() + "\n"));
    // Named at install time: that edition's entry alone.
    r = install(prefix(), {{"KAVLO_EDITION", "dravik"}});
    ASSERT_TRUE(r.succeeded()) << r.describe() << r.out;
    EXPECT_TRUE(fs::exists(newer));
    EXPECT_FALSE(fs::exists(older));
    const fs::path fresh = tree.path() / "fresh";
    r = install(fresh, {{"KAVLO_EDITION", "sorvel"}});
    ASSERT_TRUE(r.succeeded()) << r.describe() << r.out;
    EXPECT_TRUE(fs::exists(fresh / "etc/xdg/autostart/kavlo-sorvel-notifier.desktop"));
    EXPECT_FALSE(fs::exists(fresh / "etc/xdg/autostart/kavlo-notifier.desktop"));
    // Anything else is refused, and no entry is touched.
    r = install(prefix(), {{"KAVLO_EDITION", "other"}});
    EXPECT_FALSE(r.succeeded());
    EXPECT_THAT(r.out + r.err, HasSubstr("KAVLO_EDITION is dravik or sorvel"));
    EXPECT_TRUE(fs::exists(newer));
}

std::string dynamicSection(const fs::path& file) {
    ChildResult r = ChildProcess::run({"readelf", "-d", file.string()});
    EXPECT_TRUE(r.succeeded()) << r.describe();
    return r.out;
}

TEST_F(InstalledTreeTest, HoldsWhatTheUnitRunsWithSonamesAndRpaths) {
    struct Binary {
        const char* path;
        const char* soname;  // null for the program
        const char* runpath;
    };
    const Binary binaries[] = {
        {"libexec/kavlo/KavloDravikService", nullptr, "[$ORIGIN/../../lib]"},
        {"libexec/kavlo/KavloService", nullptr, "[$ORIGIN/../../lib]"},
        {"lib/libkavlo_platform.so.1", "[libkavlo_platform.so.1]", "[$ORIGIN]"},
        {"lib/libZoltManager.so.1", "[libZoltManager.so.1]", "[$ORIGIN]"},
        {"lib/libKavloWebServices.so.1", "[libKavloWebServices.so.1]", "[$ORIGIN]"},
    };
    for (const auto& b : binaries) {
        SCOPED_TRACE(b.path);
        ASSERT_TRUE(fs::exists(prefix() / b.path));
        const std::string dynamic = dynamicSection(prefix() / b.path);
        if (b.soname) {
            EXPECT_THAT(dynamic, HasSubstr(std::string("Library soname: ") + b.soname));
        }
        EXPECT_THAT(dynamic, HasSubstr(b.runpath));
        // Nothing of the build tree is left in the search path.
        EXPECT_THAT(dynamic, Not(HasSubstr(buildDir().string())));
    }
    EXPECT_EQ(::access(service().c_str(), X_OK), 0);
    // The service's own library resolves inside the tree, and nothing is missing.
    ChildResult ldd = ChildProcess::run({"ldd", service().string()});
    ASSERT_TRUE(ldd.succeeded()) << ldd.describe();
    const std::string needle = "libkavlo_platform.so.1 => ";
    const std::size_t at = ldd.out.find(needle);
    ASSERT_NE(at, std::string::npos) << ldd.out;
    const std::size_t from = at + needle.size();
    const fs::path resolved = ldd.out.substr(from, ldd.out.find(' ', from) - from);
    EXPECT_EQ(fs::weakly_canonical(resolved), fs::weakly_canonical(prefix() / "lib/libkavlo_platform.so.1")) << ldd.out;
    EXPECT_THAT(ldd.out, Not(HasSubstr("not found"))) << ldd.out;

    for (const char* data : {"share/kavlo/Html/ErrorTemplate.html", "share/kavlo/KavloWebServices/PlistDefs/APIDefs",
                             "share/kavlo/KavloWebServices/PlistDefs/ObjectDefs",
                             "share/dbus-1/system.d/com.kavlo.DistributedNotification.conf"}) {
        EXPECT_TRUE(fs::exists(prefix() / data)) << data;
    }

    // The unit names this tree's service and environment file.
    const std::string unit = readFile(prefix() / "lib/systemd/system/kavlo-service.service");
    EXPECT_THAT(unit, HasSubstr("\nExecStart=" + service().string() + "\n"));
    EXPECT_THAT(unit, HasSubstr("\nEnvironmentFile=" + (prefix() / "etc/kavlo/kavlo.env").string() + "\n"));
    EXPECT_THAT(unit, HasSubstr("\nType=notify\n"));
    EXPECT_THAT(unit, HasSubstr("\nSockets=kavlo-service.socket\n"));
    EXPECT_THAT(unit, HasSubstr("\nLimitNOFILE=65536\n"));
    // The socket unit holds the three ports on both loopback addresses.
    const std::string sockets = readFile(prefix() / "lib/systemd/system/kavlo-service.socket");
    for (const char* port : {"60080", "60443", "60440"}) {
        EXPECT_THAT(sockets, HasSubstr(std::string("\nListenStream=127.0.0.1:") + port + "\n"));
        EXPECT_THAT(sockets, HasSubstr(std::string("\nListenStream=[::1]:") + port + "\n"));
    }

    struct stat st {};
    ASSERT_EQ(::stat((prefix() / "etc/kavlo/kavlo.env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The packaged file, naming this tree's lock application.
    std::string packaged = readFile(sourceDir() / "packaging/kavlo.env");
    const std::string lockLine = "\nKAVLO_LOCK_APPLICATION=/usr/local/libexec/kavlo/Horalux\n";
    ASSERT_THAT(packaged, HasSubstr(lockLine));
    packaged.replace(packaged.find(lockLine), lockLine.size(),
                     "\nKAVLO_LOCK_APPLICATION=" + (prefix() / "libexec/kavlo/Horalux").string() + "\n");
    EXPECT_EQ(readFile(prefix() / "etc/kavlo/kavlo.env"), packaged);

    // The older edition's pair names this tree's older service; each pair conflicts with the other.
    const std::string older = readFile(prefix() / "lib/systemd/system/kavlo-sorvel-service.service");
    EXPECT_THAT(older, HasSubstr("\nExecStart=" + (prefix() / "libexec/kavlo/KavloService").string() + "\n"));
    EXPECT_THAT(older, HasSubstr("\nSockets=kavlo-sorvel-service.socket\n"));
    EXPECT_THAT(older, HasSubstr("\nConflicts=kavlo-service.service kavlo-service.socket\n"));
    EXPECT_THAT(unit, HasSubstr("\nConflicts=kavlo-sorvel-service.service kavlo-sorvel-service.socket\n"));
    EXPECT_THAT(readFile(prefix() / "lib/systemd/system/kavlo-sorvel-service.socket"),
                HasSubstr("\nConflicts=kavlo-service.socket\n"));
    // The active edition's notifier starts with every session; both entries are kept.
    EXPECT_THAT(readFile(prefix() / "etc/xdg/autostart/kavlo-notifier.desktop"),
                HasSubstr("\nTryExec=" + (prefix() / "libexec/kavlo/KavloNotifier").string() + "\n"));
    EXPECT_FALSE(fs::exists(prefix() / "etc/xdg/autostart/kavlo-sorvel-notifier.desktop"));
    EXPECT_TRUE(fs::exists(prefix() / "share/kavlo/autostart/kavlo-sorvel-notifier.desktop"));
    // The helper and its polkit action, which asks for an administrator.
    EXPECT_TRUE(fs::exists(prefix() / "libexec/kavlo/kavlo-admin"));
    const std::string policy = readFile(prefix() / "share/polkit-1/actions/com.kavlo.admin.policy");
    EXPECT_THAT(policy, HasSubstr(">" + (prefix() / "libexec/kavlo/kavlo-admin").string() + "<"));
    EXPECT_THAT(policy, HasSubstr("<allow_active>auth_admin</allow_active>"));

    // The applications' file is readable by everyone and names this tree's programs.
    ASSERT_EQ(::stat((prefix() / "etc/kavlo/apps.env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string apps = readFile(prefix() / "etc/kavlo/apps.env");
    EXPECT_THAT(apps, HasSubstr("\nKAVLO_CONTROL_APPLICATION=" + (prefix() / "bin/Kavlo-For-Mac").string() + "\n"));
    EXPECT_THAT(apps, HasSubstr("\nKAVLO_ADMIN_HELPER=" + (prefix() / "libexec/kavlo/kavlo-admin").string() + "\n"));
    EXPECT_THAT(apps, Not(HasSubstr("@KAVLO_")));

#ifdef KAVLO_APPS_BUILT
    // The control application in bin, its libraries found, and a desktop entry that starts it.
    const fs::path control = prefix() / "bin/Kavlo-For-Mac";
    ASSERT_TRUE(fs::exists(control));
    ChildResult appLdd = ChildProcess::run({"ldd", control.string()});
    ASSERT_TRUE(appLdd.succeeded()) << appLdd.describe();
    EXPECT_THAT(appLdd.out, Not(HasSubstr("not found"))) << appLdd.out;
    const std::string entry = readFile(prefix() / "share/applications/com.kavlo.KavloForMac.desktop");
    EXPECT_THAT(entry, HasSubstr("\nExec=" + control.string() + "\n"));
    EXPECT_THAT(entry, HasSubstr("\nName=Kavlo For Mac\n"));
    EXPECT_THAT(entry, HasSubstr("\nType=Application\n"));
    // The older edition's control application the same way.
    const fs::path olderControl = prefix() / "bin/KavloSorvel-For-Mac";
    ASSERT_TRUE(fs::exists(olderControl));
    ChildResult olderLdd = ChildProcess::run({"ldd", olderControl.string()});
    ASSERT_TRUE(olderLdd.succeeded()) << olderLdd.describe();
    EXPECT_THAT(olderLdd.out, Not(HasSubstr("not found"))) << olderLdd.out;
    const std::string olderEntry = readFile(prefix() / "share/applications/com.kavlo.KavloSorvelForMac.desktop");
    EXPECT_THAT(olderEntry, HasSubstr("\nExec=" + olderControl.string() + "\n"));
    EXPECT_THAT(olderEntry, HasSubstr("\nType=Application\n"));
#endif
}

// Installing again (an upgrade) keeps the deployed secrets.
// The older edition's program links the XML client and the shared libraries only: no REST
// library, so none of the newer edition's REST code can run in it.
TEST_F(InstalledTreeTest, TheOlderServiceLinksNoRestLibrary) {
    const std::string older = dynamicSection(prefix() / "libexec/kavlo/KavloService");
    EXPECT_THAT(older, HasSubstr("Shared library: [libKavloWebServices.so.1]"));
    EXPECT_THAT(older, Not(HasSubstr("ZoltManager")));
    const std::string newer = dynamicSection(prefix() / "libexec/kavlo/KavloDravikService");
    EXPECT_THAT(newer, HasSubstr("Shared library: [libZoltManager.so.1]"));
}

TEST_F(InstalledTreeTest, InstallingAgainKeepsTheEnvironmentFile) {
    const fs::path env = prefix() / "etc/kavlo/kavlo.env";
    std::ofstream(env, std::ios::trunc) << "KAVLO_CLIENT_KEY=deployed\n";
    ChildResult r = install(prefix());
    ASSERT_TRUE(r.succeeded()) << r.describe() << r.out;
    EXPECT_EQ(readFile(env), "KAVLO_CLIENT_KEY=deployed\n");
    struct stat st {};
    ASSERT_EQ(::stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The installed service starts under a temporary root and finds its error-page template without
// any folder setting.
TEST_F(InstalledTreeTest, TheInstalledServiceStartsAndFindsItsResources) {
    TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);

    TempRoot root;
    const fs::path fixtures = root.path() / "fixtures";
    fs::create_directories(fixtures);
    std::ofstream(fixtures / "passwd") << "root:x:0:0:root:/root:/bin/bash\n";
    std::ofstream(fixtures / "localtime") << "TZif";
    ServiceProcessOptions options;
    options.host = &host;
    options.argv = {service().string()};
    options.env = {
        {"KAVLO_ROOT", root.path().string()},
        {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
        {"KAVLO_CLIENT_KEY", "test-client-key"},
        {"KAVLO_DBUS_ADDRESS", privateBusAddress()},
        {"KAVLO_PASSWD_FILE", (fixtures / "passwd").string()},
        {"KAVLO_GROUP_FILE", (fixtures / "group").string()},
        {"KAVLO_LOCALTIME_FILE", (fixtures / "localtime").string()},
        {"KAVLO_PRODUCTION_FILTER_HOST", "127.0.0.1:9"},
        {"KAVLO_STAGING_FILTER_HOST", "127.0.0.1:9"},
    };
    options.env.merge(serviceSecrets());
    // Whatever the test run has set, the installed tree must not need it.
    for (const char* name : {"KAVLO_RESOURCE_DIR", "KAVLO_XML_DEFS_DIR", "LD_LIBRARY_PATH"}) options.env[name] = "";
    options.workingDirectory = "/";
    ServiceProcess running;
    EXPECT_TRUE(running.start(options)) << running.error();
    ChildResult result = running.stop();
    EXPECT_TRUE(result.succeeded()) << result.describe();

    const std::string log = readFile(root.under("/var/log/Kavlo/KavloService.log"));
    EXPECT_THAT(log, HasSubstr("KavloService: started"));
    EXPECT_THAT(log, Not(HasSubstr("no error-page template"))) << log;
}

}  // namespace
}  // namespace kavlo::test
