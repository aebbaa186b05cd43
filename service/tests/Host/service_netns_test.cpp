// The whole KavloDravikService program in a private network namespace (its fixed ports and its
// nftables table are the namespace's own): a restart with a mapped account in the store is
// enforced at once, and a change of the mapping from outside (the local account removed) both
// reaches the packet filter and is announced on the bus.

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/base/Value.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/KavloService.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/support/BusNotifications.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kKid = 1000;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    fs::path temp = path.string() + ".new";
    std::ofstream(temp, std::ios::binary) << text;
    fs::rename(temp, path);  // as the account tools do: the service watches the folder
}

std::string passwd(bool withKid) {
    std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    if (withKid) text += "kid:x:1000:1000::/home/kid:/bin/bash\n";
    return text + "teen:x:1001:1001::/home/teen:/bin/bash\n";
}

// The redirect rules of the table: its lines that name user ids.
std::vector<std::string> userRules(const std::string& table) {
    std::vector<std::string> rules;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        if (line.find("skuid") != std::string::npos) rules.push_back(line);
    }
    return rules;
}

bool anyRuleHas(const std::vector<std::string>& rules, const std::string& a, const std::string& b = {}) {
    for (const auto& r : rules) {
        if (r.find(a) != std::string::npos && r.find(b) != std::string::npos) return true;
    }
    return false;
}

using test::BusNotifications;

class ServiceNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        writeFile(fixtures() / "passwd", passwd(true));
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");
    }
    void TearDown() override {
        if (service_ && service_->running()) stop();
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    fs::path logFile() const { return root_.under("/var/log/Kavlo/KavloService.log"); }

    PersistentDataOptions storeOptions() const {
        PersistentDataOptions o;
        o.appName = KavloService::kAppName;
        o.filePath = root_.under(KavloService::kPlainStoreFile).string();
        o.keychainDirectory = root_.under(KavloService::kKeychainFolder).string();
        o.keychainPassword = "test-keychain-password";
        return o;
    }
    LocalAccountsSources accountSources() const {
        LocalAccountsSources s;
        s.passwdFile = (fixtures() / "passwd").string();
        s.groupFile = (fixtures() / "group").string();
        s.loginDefs = (fixtures() / "login.defs").string();
        s.machineIdFile = (fixtures() / "machine-id").string();
        return s;
    }

    // A signed-in account with the kid mapped to a child profile, written through the account's
    // own code into the store the program opens.
    void seedMappedAccount() {
        auto store = std::make_shared<PersistentData>(storeOptions());
        auto device = std::make_shared<KavloDevice>(store, std::make_shared<FakeDeviceInfo>());
        auto accounts = LocalAccounts::create(accountSources());
        auto user = std::make_shared<KavloUser>(device, nullptr, nullptr, store, nullptr, accounts);
        auto profile = std::make_shared<KavloProfile>();
        profile->setIdentifier(std::string("child-1"));
        profile->setName(std::string("Robin"));
        profile->setToken(std::string("tok-1"));
        user->setProfiles(KavloUser::ProfileStore{{"child-1", profile}});
        user->setEmail(std::string("parent@example.com"));
        user->setPassword(std::string("5F4DCC3B5AA765D61D8327DEB882CF99"));
        user->setCurrentLoginStatus(KavloUser::kLoginSignedIn);
        user->setCurrentDeviceStatus(KavloUser::kDeviceRegistered);
        const auto uuids = user->macUsers();
        ASSERT_EQ(uuids.count(std::to_string(kKid)), 1u);
        user->setKavloProfile(std::string("child-1"), kKid, uuids.at(std::to_string(kKid)));
        ASSERT_EQ(user->allKavloProfileUIDMapping(), (std::map<std::string, std::string>{{"1000", "child-1"}}));
        user->persistData();
        store->flush();
        ASSERT_EQ(store->persistStatus(), 0);
    }

    void start() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.env = test::serviceEnvironment({.root = root_.path(), .fixtures = fixtures()});
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    void stop() {
        auto result = service_->stop();
        EXPECT_TRUE(result.succeeded()) << result.describe();
        EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
    }

    std::string table() const {
        auto r = host_.run({"nft", "list", "table", "inet", "kavlo"});
        return r.succeeded() ? r.out : std::string();
    }
    // Waits (bounded) until the table's user rules satisfy `ok`; the last rules seen.
    std::vector<std::string> rulesWhen(const std::function<bool(const std::vector<std::string>&)>& ok) const {
        std::vector<std::string> rules;
        test::eventually([&] { return ok(rules = userRules(table())); }, std::chrono::seconds(30));
        return rules;
    }

    test::TestHost host_;
    test::TempRoot root_;
    std::unique_ptr<test::ServiceProcess> service_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(ServiceNetnsTest, TheStoredMappingIsEnforcedAtStartAndARemovedAccountIsUnmappedAndAnnounced) {
    const std::string bus = test::privateBusAddress();
    ASSERT_NE(bus, "") << "no private bus";
    seedMappedAccount();
    BusNotifications observer(bus, kKavloStatusChangeNotification);
    ASSERT_TRUE(observer.connected());

    start();
    // Right after start, with no event yet: the kid is redirected, the other account is not.
    auto rules = rulesWhen([](const auto& r) { return anyRuleHas(r, "1000"); });
    EXPECT_TRUE(anyRuleHas(rules, "1000", ":60080")) << joined(rules) << test::readFile(logFile());
    EXPECT_TRUE(anyRuleHas(rules, "1000", ":60443")) << joined(rules);
    EXPECT_FALSE(anyRuleHas(rules, "1001")) << joined(rules);

    // The kid's local account goes away: the account drops the mapping, the redirection stops and
    // the applications are told.
    const int seen = observer.count();
    writeFile(fixtures() / "passwd", passwd(false));
    EXPECT_TRUE(observer.waitForMoreThan(seen)) << "no statusChanged on the bus\n" << test::readFile(logFile());
    rules = rulesWhen([](const auto& r) { return !anyRuleHas(r, "1000"); });
    EXPECT_FALSE(anyRuleHas(rules, "1000")) << joined(rules);

    stop();
    // The unmapping was stored.
    PersistentData store(storeOptions());
    auto record = store.secureDictionaryForKey(KavloUser::kRecordKey);
    ASSERT_TRUE(record);
    const Value stored(*record);
    const Value* map = stored.find(KavloUser::kMacUserMapKey);
    EXPECT_TRUE(!map || !map->find("1000")) << "the kid is still mapped in the store";
}

// A crash leaves the rules in place (filtering fails closed until the service is back); a stop
// that is not a restart (no service manager here) takes them down.
TEST_F(ServiceNetnsTest, ACrashKeepsTheRedirectRulesAndAStopRemovesThem) {
    seedMappedAccount();
    start();
    ASSERT_TRUE(anyRuleHas(rulesWhen([](const auto& r) { return anyRuleHas(r, "1000"); }), "1000"))
        << test::readFile(logFile());
    auto crashed = service_->stop(SIGKILL);
    EXPECT_EQ(crashed.signal, SIGKILL) << crashed.describe();
    EXPECT_TRUE(anyRuleHas(userRules(table()), "1000")) << "a crash must not open the gate";

    start();
    ASSERT_TRUE(anyRuleHas(rulesWhen([](const auto& r) { return anyRuleHas(r, "1000"); }), "1000"));
    stop();
    EXPECT_EQ(table(), "");
    EXPECT_NE(test::readFile(logFile()).find("the redirect rules are removed"), std::string::npos);
}

}  // namespace
