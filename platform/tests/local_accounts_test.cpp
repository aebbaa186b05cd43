// Local accounts from fixture passwd/group files, read through glibc's own parsers.

#include "platform/accounts/LocalAccounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/deployment/Deployment.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class LocalAccountsTest : public ::testing::Test {
protected:
    LocalAccountsTest() {
        sources_.passwdFile = (root_.path() / "etc/passwd").string();
        sources_.groupFile = (root_.path() / "etc/group").string();
        sources_.loginDefs = (root_.path() / "etc/login.defs").string();
        sources_.machineIdFile = (root_.path() / "etc/machine-id").string();
        sources_.iconDirectory = (root_.path() / "icons").string();
        writeFile(sources_.machineIdFile, std::string(kMachineId) + "\n");
        writeFile(sources_.loginDefs, "# comment\nUID_MIN\t\t 1000\nUID_MAX 60000\n");
        writeFile(sources_.groupFile, "root:x:0:\nsudo:x:27:alice\nusers:x:100:\n");
    }

    void writePasswd(const std::string& text) { writeFile(sources_.passwdFile, text); }

    std::vector<LocalAccount> listed() const {
        auto list = LocalAccounts(sources_).accounts();
        EXPECT_TRUE(list.has_value());
        return list.value_or(std::vector<LocalAccount>{});
    }

    test::TempRoot root_;
    LocalAccountsSources sources_;
};

TEST_F(LocalAccountsTest, ListsOnlyPeopleWithALoginShellInTheUidRange) {
    struct Case {
        const char* line;
        bool listed;
    };
    const Case cases[] = {
        {"root:x:0:0:root:/root:/bin/bash", false},
        {"daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin", false},
        {"low:x:999:999::/home/low:/bin/bash", false},
        {"alice:x:1000:1000:Alice Liddell,,,:/home/alice:/bin/bash", true},
        {"bob:x:1001:1001::/home/bob:/usr/bin/zsh", true},
        {"svc:x:1002:1002::/var/svc:/usr/sbin/nologin", false},
        {"locked:x:1003:1003::/home/locked:/bin/false", false},
        {"noshell:x:1004:1004::/home/noshell:", false},
        {"edge:x:60000:60000::/home/edge:/bin/sh", true},
        {"high:x:60001:60001::/home/high:/bin/sh", false},
        {"nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin", false},
    };
    std::string passwd;
    for (const auto& c : cases) passwd += std::string(c.line) + "\n";
    writePasswd(passwd);

    auto list = listed();
    for (const auto& c : cases) {
        std::string name(c.line, std::string(c.line).find(':'));
        bool found = false;
        for (const auto& a : list) found = found || a.name == name;
        EXPECT_EQ(found, c.listed) << c.line;
    }
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].name, "alice");
    EXPECT_EQ(list[0].uid, 1000);
    EXPECT_EQ(list[0].gid, 1000);
    EXPECT_EQ(list[0].realName, "Alice Liddell");
    EXPECT_EQ(list[0].home, "/home/alice");
    EXPECT_EQ(list[0].shell, "/bin/bash");
}

TEST_F(LocalAccountsTest, TheRangeComesFromLoginDefsAndDefaultsWithoutIt) {
    writePasswd("mac:x:501:20::/home/mac:/bin/bash\nlinux:x:1000:1000::/home/linux:/bin/bash\n");
    writeFile(sources_.loginDefs, "UID_MIN 500\nUID_MAX 999\n");
    auto list = listed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "mac");

    fs::remove(sources_.loginDefs);
    list = listed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "linux");
}

TEST_F(LocalAccountsTest, MalformedLinesAreSkippedAndTheFirstEntryOfAUidWins) {
    writePasswd(
        "garbage without colons\n"
        "carol:x:1005:1005::/home/carol:/bin/bash\n"
        "+::::::\n"
        "carol2:x:1005:1005::/home/carol2:/bin/bash\n"
        "dave:x:1006:1006::/home/dave:/bin/bash\n");
    auto list = listed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "carol");
    EXPECT_EQ(list[1].name, "dave");
}

TEST_F(LocalAccountsTest, AdminAndGuestFollowTheConfiguredGroups) {
    writePasswd(
        "alice:x:1000:1000::/home/alice:/bin/bash\n"
        "bob:x:1001:1001::/home/bob:/bin/bash\n"
        "guest:x:1002:2000::/home/guest:/bin/bash\n"
        "erin:x:1003:27::/home/erin:/bin/bash\n");
    writeFile(sources_.groupFile, "sudo:x:27:alice\nwheel:x:10:bob\n_guest:x:2000:\nusers:x:100:alice,bob\n");

    struct Expect {
        const char* name;
        bool admin;
        bool guest;
    };
    // Membership by the member list (alice) and by the primary group (erin, guest).
    for (const auto& e : {Expect{"alice", true, false}, Expect{"bob", false, false}, Expect{"guest", false, true},
                          Expect{"erin", true, false}}) {
        auto a = LocalAccounts(sources_).accountNamed(e.name);
        ASSERT_TRUE(a) << e.name;
        EXPECT_EQ(a->isAdmin, e.admin) << e.name;
        EXPECT_EQ(a->isGuest, e.guest) << e.name;
    }

    sources_.adminGroup = "wheel";
    sources_.guestGroup = "no-such-group";
    EXPECT_FALSE(LocalAccounts(sources_).accountNamed("alice")->isAdmin);
    EXPECT_TRUE(LocalAccounts(sources_).accountNamed("bob")->isAdmin);
    EXPECT_FALSE(LocalAccounts(sources_).accountNamed("guest")->isGuest);
}

TEST_F(LocalAccountsTest, AGroupLineLongerThanTheFirstBufferStillCounts) {
    std::string members;
    for (int i = 0; i < 5000; ++i) members += "member" + std::to_string(i) + ",";
    members += "alice";
    writeFile(sources_.groupFile, "sudo:x:27:" + members + "\nusers:x:100:\n");
    writePasswd("alice:x:1000:1000::/home/alice:/bin/bash\n");
    auto a = LocalAccounts(sources_).accountNamed("alice");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->isAdmin);
}

TEST_F(LocalAccountsTest, TheUUIDIsTheFixedNameBasedOneOfMachineUidAndName) {
    writePasswd("alice:x:1001:1001::/home/alice:/bin/bash\n");
    // Reference values from Python's uuid.uuid5 over the same name: the derivation must never
    // change, or every stored mapping would be dropped.
    const std::string expected = "C6C3B781-117E-56EC-972F-B090D4833E38";
    EXPECT_EQ(LocalAccounts::accountUUID(kMachineId, 1001, "alice"), expected);
    EXPECT_EQ(LocalAccounts(sources_).accountForUid(1001)->uuid, expected);
    EXPECT_EQ(LocalAccounts(sources_).accountForUid(1001)->uuid, expected);

    // The machine id is taken in lower case whatever the file holds.
    writeFile(sources_.machineIdFile, "0123456789ABCDEF0123456789ABCDEF\n");
    EXPECT_EQ(LocalAccounts(sources_).accountForUid(1001)->uuid, expected);

    // Deleted and re-created with the same uid under another name: another UUID.
    writePasswd("alicia:x:1001:1001::/home/alicia:/bin/bash\n");
    EXPECT_EQ(LocalAccounts(sources_).accountForUid(1001)->uuid, "F045B4E4-B647-588A-8CAB-9B515EE82DEB");
    // Re-created with the same uid and name: the same UUID again.
    writePasswd("alice:x:1001:1001::/home/alice2:/bin/bash\n");
    EXPECT_EQ(LocalAccounts(sources_).accountForUid(1001)->uuid, expected);
}

TEST_F(LocalAccountsTest, AnUnreadableSourceIsAFailureNotAnEmptyList) {
    writePasswd("alice:x:1000:1000::/home/alice:/bin/bash\n");
    struct Case {
        const char* what;
        std::function<void(LocalAccountsSources&)> breakIt;
    };
    const Case cases[] = {
        {"no passwd file", [](LocalAccountsSources& s) { s.passwdFile += ".missing"; }},
        {"no group file", [](LocalAccountsSources& s) { s.groupFile += ".missing"; }},
        {"no machine id", [](LocalAccountsSources& s) { s.machineIdFile += ".missing"; }},
        {"machine id not 32 hex digits",
         [](LocalAccountsSources& s) { writeFile(s.machineIdFile, "not-a-machine-id-not-a-machine-i\n"); }},
        {"empty machine id", [](LocalAccountsSources& s) { writeFile(s.machineIdFile, ""); }},
    };
    for (const auto& c : cases) {
        LocalAccountsSources s = sources_;
        writeFile(sources_.machineIdFile, std::string(kMachineId) + "\n");
        c.breakIt(s);
        LocalAccounts accounts(s);
        EXPECT_FALSE(accounts.accounts().has_value()) << c.what;
        EXPECT_FALSE(accounts.accountForUid(1000).has_value()) << c.what;
    }
    // An empty passwd file is a successful listing of nobody.
    writeFile(sources_.machineIdFile, std::string(kMachineId) + "\n");
    writePasswd("");
    auto list = LocalAccounts(sources_).accounts();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
}

TEST_F(LocalAccountsTest, ThePictureIsTheAccountsServiceIconWhenThereIsOne) {
    writePasswd(
        "alice:x:1000:1000::/home/alice:/bin/bash\nbob:x:1001:1001::/home/bob:/bin/bash\n"
        "carol:x:1002:1002::/home/carol:/bin/bash\n");
    writeFile(fs::path(sources_.iconDirectory) / "alice", "\x89PNG fake");
    writeFile(fs::path(sources_.iconDirectory) / "carol", "");         // an empty file is no picture
    fs::create_directories(fs::path(sources_.iconDirectory) / "bob");  // nor is a folder
    LocalAccounts accounts(sources_);
    EXPECT_EQ(accounts.accountNamed("alice")->picturePath, (fs::path(sources_.iconDirectory) / "alice").string());
    EXPECT_FALSE(accounts.accountNamed("bob")->picturePath);
    EXPECT_FALSE(accounts.accountNamed("carol")->picturePath);
}

TEST_F(LocalAccountsTest, SourcesComeFromTheDeploymentSettings) {
    Deployment deployment{{"KAVLO_PASSWD_FILE", sources_.passwdFile},
                          {"KAVLO_GROUP_FILE", sources_.groupFile},
                          {"KAVLO_LOGIN_DEFS", sources_.loginDefs},
                          {"KAVLO_MACHINE_ID_FILE", sources_.machineIdFile},
                          {"KAVLO_ADMIN_GROUP", "wheel"},
                          {"KAVLO_GUEST_GROUP", "visitors"}};
    auto s = LocalAccountsSources::fromDeployment(deployment);
    EXPECT_EQ(s.passwdFile, sources_.passwdFile);
    EXPECT_EQ(s.groupFile, sources_.groupFile);
    EXPECT_EQ(s.loginDefs, sources_.loginDefs);
    EXPECT_EQ(s.machineIdFile, sources_.machineIdFile);
    EXPECT_EQ(s.adminGroup, "wheel");
    EXPECT_EQ(s.guestGroup, "visitors");

    auto defaults = LocalAccountsSources::fromDeployment(Deployment{});
    EXPECT_EQ(defaults.passwdFile, "/etc/passwd");
    EXPECT_EQ(defaults.machineIdFile, "/etc/machine-id");
    EXPECT_EQ(defaults.adminGroup, "sudo");
    EXPECT_EQ(defaults.guestGroup, "_guest");
}

}  // namespace
}  // namespace kavlo
