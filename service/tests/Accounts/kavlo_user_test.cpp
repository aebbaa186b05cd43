// The account object against the real store under a temporary root and fixture passwd/group
// files read through glibc.

#include "service/KavloService/Accounts/KavloUser.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMachineId = "5f3e2d1c0b0a09080706050403020100";
constexpr double kNow = 1.72e9;  // Unix seconds

// Records the reports and, like the service, reads the account again from inside them.
class RecordingDelegate : public KavloUserDelegate {
public:
    struct Mapped {
        KavloProfilePtr profile;
        std::int64_t uid;
        std::map<std::string, std::string> mappingSeen;
    };
    void didMapKavloProfile(const KavloProfilePtr& profile, std::int64_t uid) override {
        std::map<std::string, std::string> seen;
        if (auto user = account.lock()) seen = user->allKavloProfileUIDMapping();
        std::lock_guard lock(mutex);
        mapped.push_back({profile, uid, seen});
    }
    std::vector<Mapped> reports() {
        std::lock_guard lock(mutex);
        return mapped;
    }
    void clear() {
        std::lock_guard lock(mutex);
        mapped.clear();
    }
    std::weak_ptr<KavloUser> account;
    std::mutex mutex;
    std::vector<Mapped> mapped;
};

class KavloUserTest : public ::testing::Test {
protected:
    KavloUserTest() {
        sources_ = test::localAccountsUnder(root_, kMachineId);
        test::writeTextFile(sources_.groupFile, "sudo:x:27:parent\nstaff:x:20:\n");
        setAccounts({{"parent", 501}, {"kid", 502}, {"teen", 503}});
        machine_->setComputerName("Family Laptop");
        machine_->setPlatformUUID("4C4C4544-0051-3510-8057-B4C04F4A5331");
        store_ = openStore();
    }
    ~KavloUserTest() override {
        user_.reset();
        if (store_) store_->flush();
    }

    struct Account {
        std::string name;
        int uid;
    };
    void setAccounts(const std::vector<Account>& accounts) {
        std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
        for (const auto& a : accounts) {
            passwd += a.name + ":x:" + std::to_string(a.uid) + ":20::/home/" + a.name + ":/bin/bash\n";
        }
        test::writeTextFile(sources_.passwdFile, passwd);
    }
    std::string uuidOf(const std::string& name, int uid) const {
        return LocalAccounts::accountUUID(kMachineId, uid, name);
    }

    std::shared_ptr<PersistentData> openStore() { return test::openStore(root_, clock_); }

    std::shared_ptr<KavloUser> makeUser() {
        auto device = std::make_shared<KavloDevice>(store_, machine_);
        auto user = std::make_shared<KavloUser>(device, nullptr, nullptr, store_, &delegate_,
                                                LocalAccounts::create(sources_), clock_);
        delegate_.account = user;
        return user;
    }
    // Writes everything, then starts the store and the account again from the files.
    void restart() {
        user_.reset();
        store_->flush();
        store_.reset();
        store_ = openStore();
        user_ = makeUser();
    }
    void seedRecord(const Dictionary& record) {
        store_->updateSecureDictionary(record, KavloUser::kRecordKey);
        user_.reset();
        store_->flush();
        store_.reset();
        store_ = openStore();
    }
    Dictionary record() {
        auto r = store_->secureDictionaryForKey(KavloUser::kRecordKey);
        EXPECT_TRUE(r) << "no AINFO record";
        return r.value_or(Dictionary{});
    }

    static Dictionary storedProfile(const std::string& id) {
        return dict({{KavloUser::kProfileIdKey, id}, {KavloUser::kProfileNameKey, "Child " + id}});
    }
    // Puts profiles into the store of the account the way the sign-in merge will.
    void addProfiles(const std::vector<std::string>& ids) {
        KavloUser::ProfileStore store = user_->profiles().value_or(KavloUser::ProfileStore{});
        for (const auto& id : ids) {
            auto p = std::make_shared<KavloProfile>();
            p->setIdentifier(id);
            p->setName("Child " + id);
            store[id] = p;
        }
        user_->setProfiles(store);
    }

    test::TempRoot root_;
    LocalAccountsSources sources_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
    std::shared_ptr<FakeDeviceInfo> machine_ = std::make_shared<FakeDeviceInfo>();
    std::shared_ptr<PersistentData> store_;
    RecordingDelegate delegate_;
    std::shared_ptr<KavloUser> user_;
};

// --- The record ---------------------------------------------------------------------------------

TEST_F(KavloUserTest, EverythingStoredComesBackAfterARestartOfTheStore) {
    user_ = makeUser();
    user_->setEmail("parent@example.com");
    user_->setPassword("5F4DCC3B5AA765D61D8327DEB882CF99");
    user_->setUserAccountId("acct-1");
    user_->setUserName("Pat");  // not stored
    user_->setLastSyncTime(7.2e8);
    user_->setAuthExpiry(7.3e8);
    user_->setTimeAdjust(-1.5);
    user_->setFailingSince(7.1e8);
    user_->setSyncError(KavloErrors::errorWithCode(402, "Login Error(105) - busy", dict({{"error_code", "105"}})));
    user_->setCurrentLoginStatus(4);
    user_->setCurrentDeviceStatus(1);
    Array plan;
    for (int d = 1; d <= 7; ++d) {
        plan.emplace_back(
            dict({{"weekDay", std::to_string(d)},
                  {"freetime", "3600"},
                  {"sleep-1", dict({{"preset", "1"},
                                    {"name", "Sleep"},
                                    {"whitelist_only", "0"},
                                    {"slots", Array{Value(dict({{"start_time", 2200}, {"end_time", 600}}))}}})}}));
    }
    auto profile = std::make_shared<KavloProfile>();
    profile->setIdentifier("child-1");
    profile->setName("Ada");
    profile->setAge(Value(9));
    profile->setThumbnailURL("https://img/ada.png");
    profile->setThumbnail("/Library/Kavlo/Thumbnails/child-1.png");
    profile->setToken("filter-token-1");
    profile->setDashboardURL("https://dash/child-1/TOKEN");
    profile->setDailySchedulesInformation(plan);
    profile->setGender("f");  // not stored
    ExemptedNetworkAddress home;
    home.setNetworkAddress("203.0.113.0");
    home.setNetworkMask("255.255.255.0");
    profile->setExemptedNetworks({home, ExemptedNetworkAddress(0x0A000000, 0xFF000000, true)});
    user_->setProfiles(KavloUser::ProfileStore{{"child-1", profile}});
    user_->setKavloProfile(std::string("child-1"), 502, uuidOf("kid", 502));

    restart();

    EXPECT_EQ(user_->email(), std::optional<std::string>("parent@example.com"));
    EXPECT_EQ(user_->password(), std::optional<std::string>("5F4DCC3B5AA765D61D8327DEB882CF99"));
    EXPECT_EQ(user_->userAccountId(), std::optional<std::string>("acct-1"));
    EXPECT_FALSE(user_->userName());
    EXPECT_EQ(user_->lastSyncTime(), 7.2e8);
    EXPECT_EQ(user_->authExpiry(), 7.3e8);
    EXPECT_EQ(user_->timeAdjust(), -1.5);
    EXPECT_EQ(user_->failingSince(), 7.1e8);
    ASSERT_TRUE(user_->syncError());
    EXPECT_EQ(user_->syncError()->code, 402);
    EXPECT_EQ(user_->syncError()->localizedDescription(), "Login Error(105) - busy");
    ASSERT_NE(KavloErrors::userData(*user_->syncError()), nullptr);
    EXPECT_EQ(*KavloErrors::userData(*user_->syncError()), Value(dict({{"error_code", "105"}})));
    EXPECT_EQ(user_->loginStatus(), 4);
    EXPECT_EQ(user_->deviceStatus(), 1);
    EXPECT_EQ(user_->loginProgress(), 100);
    EXPECT_TRUE(user_->isValidUser());

    auto back = user_->kavloProfileForUID(502);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identifier(), std::optional<std::string>("child-1"));
    EXPECT_EQ(back->name(), std::optional<std::string>("Ada"));
    EXPECT_EQ(back->age(), Value(9));
    EXPECT_EQ(back->thumbnailURL(), std::optional<std::string>("https://img/ada.png"));
    EXPECT_EQ(back->thumbnail(), std::optional<std::string>("/Library/Kavlo/Thumbnails/child-1.png"));
    EXPECT_EQ(back->token(), std::optional<std::string>("filter-token-1"));
    EXPECT_EQ(back->dashboardURL(), std::optional<std::string>("https://dash/child-1/TOKEN"));
    EXPECT_FALSE(back->gender());
    EXPECT_EQ(Value(back->dailySchedulesInformation()), Value(plan));
    ASSERT_EQ(back->dailyScTimes().size(), 7u);  // rebuilt from the plan
    EXPECT_EQ(back->dailyScTimes()[3]->minOfDay().size(), 1440u);
    EXPECT_EQ(back->exemptedNetworks(), profile->exemptedNetworks());
    EXPECT_TRUE(back->shouldExemptNetworkWithAddress("203.0.113.9"));
    EXPECT_EQ(user_->uuidForUID(502), uuidOf("kid", 502));
}

TEST_F(KavloUserTest, RestoreRules) {
    struct Case {
        const char* what;
        Dictionary record;
        double progress;
        double lastSync;
        bool migrated;
    };
    const Case cases[] = {
        {"signed in and registered", dict({{"LOGINSTATUS_KEY", 4}, {"DEVICESTATUS_KEY", 1}, {"SYNC_KEY", 7.0e8}}), 100,
         7.0e8, false},
        {"an older edition's record",
         dict({{"LOGINSTATUS_KEY", 4}, {"DEVICESTATUS_KEY", 2}, {"SYNC_KEY", 7.0e8}, {"DEVID_KEY", "OLD-DEV"}}), 0, 0,
         true},
        {"registered wins over the older edition's mark",
         dict({{"LOGINSTATUS_KEY", 4}, {"DEVICESTATUS_KEY", 1}, {"SYNC_KEY", 7.0e8}, {"DEVID_KEY", "OLD-DEV"}}), 100,
         7.0e8, true},
        {"not registered", dict({{"LOGINSTATUS_KEY", 3}, {"DEVICESTATUS_KEY", 0}, {"SYNC_KEY", 7.0e8}}), 0, 7.0e8,
         false},
        {"empty record", Dictionary{}, 0, 0, false},
    };
    for (const auto& c : cases) {
        seedRecord(c.record);
        user_ = makeUser();
        EXPECT_EQ(user_->loginProgress(), c.progress) << c.what;
        EXPECT_EQ(user_->lastSyncTime(), c.lastSync) << c.what;
        EXPECT_EQ(user_->migratedDevice(), c.migrated) << c.what;
    }
}

TEST_F(KavloUserTest, TheFirstWriteDropsTheOlderEditionsMark) {
    seedRecord(dict({{"EKEY", "parent@example.com"}, {"DEVID_KEY", "OLD-DEV"}}));
    user_ = makeUser();
    user_->persistData();
    Dictionary r = record();
    EXPECT_EQ(r.count("DEVID_KEY"), 0u);
    EXPECT_EQ(r.count("EKEY"), 1u);
}

TEST_F(KavloUserTest, AnEmptyProfileDictionaryLeavesTheStoreAbsent) {
    seedRecord(dict({{"PROF_KEY", Dictionary{}}, {"MMAP_KEY", dict({{"502", "child-1"}})}}));
    user_ = makeUser();
    EXPECT_FALSE(user_->profiles());
    EXPECT_TRUE(user_->allKavloProfiles().empty());
    EXPECT_FALSE(user_->kavloProfileForIdentifier("child-1"));
    EXPECT_FALSE(user_->kavloProfileForUID(502));
    user_->persistData();
    EXPECT_EQ(Value(record()["PROF_KEY"]), Value(Dictionary{}));
}

TEST_F(KavloUserTest, ProfileRecordForm) {
    auto bare = std::make_shared<KavloProfile>();
    bare->setIdentifier("child-2");
    auto stored = KavloUser::dictionaryFromProfile(bare);
    ASSERT_TRUE(stored);
    // Nothing but the identifier: no networks key for an empty list, no keys for empty fields.
    EXPECT_EQ(Value(*stored), Value(dict({{"PROF_ID_KEY", "child-2"}})));
    auto back = KavloUser::profileFromDictionary(*stored, kNow);
    EXPECT_TRUE(back->exemptedNetworks().empty());
    EXPECT_TRUE(back->dailyScTimes().empty());
    EXPECT_FALSE(KavloUser::dictionaryFromProfile(nullptr));

    auto network =
        KavloUser::dictionaryFromExemptedNetworkAddress(ExemptedNetworkAddress(0xC0A80000, 0xFFFF0000, true));
    EXPECT_EQ(Value(network),
              Value(dict({{"NET_ADDR_KEY", 0xC0A80000}, {"NET_MASK_KEY", 0xFFFF0000}, {"NET_INTRA_KEY", true}})));
    EXPECT_EQ(KavloUser::exemptedNetworkAddressFromDictionary(network),
              ExemptedNetworkAddress(0xC0A80000, 0xFFFF0000, true));
    EXPECT_EQ(KavloUser::exemptedNetworkAddressFromDictionary(Dictionary{}), ExemptedNetworkAddress());
}

TEST_F(KavloUserTest, ResetForgetsTheAccount) {
    user_ = makeUser();
    user_->setEmail("parent@example.com");
    user_->setPassword("PW");
    user_->setSyncError(KavloErrors::errorWithCode(104, "wrong"));
    user_->setLastSyncTime(7e8);
    user_->setFailingSince(7e8);
    user_->setCurrentLoginStatus(4);
    user_->setCurrentDeviceStatus(1);
    user_->setLoginProgress(100);
    user_->kavloDevice()->setName("Renamed");
    user_->kavloDevice()->setUuid("DEVICE-1");
    addProfiles({"child-1"});
    user_->setKavloProfile(std::string("child-1"), 502, uuidOf("kid", 502));
    delegate_.clear();

    user_->resetCredentials();

    Dictionary r = record();
    for (const char* gone : {"EKEY", "PKEY", "ERR_KEY", "MMAP_KEY", "UUIDMAP_KEY"})
        EXPECT_EQ(r.count(gone), 0u) << gone;
    EXPECT_EQ(Value(r["PROF_KEY"]), Value(Dictionary{}));
    for (const char* zero : {"SYNC_KEY", "FSINCE_KEY", "AUTHEXP_KEY", "TIMEADJ_KEY"})
        EXPECT_EQ(r[zero], Value(0.0)) << zero;
    EXPECT_EQ(r["LOGINSTATUS_KEY"], Value(0));
    EXPECT_EQ(r["DEVICESTATUS_KEY"], Value(0));
    EXPECT_EQ(user_->loginProgress(), 0);
    EXPECT_FALSE(user_->isValidUser());
    EXPECT_FALSE(user_->kavloProfileForUID(502));
    EXPECT_EQ(user_->kavloDevice()->name(), "Family Laptop");
    EXPECT_FALSE(user_->kavloDevice()->uuid());
    auto reports = delegate_.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].profile, nullptr);
    EXPECT_EQ(reports[0].uid, 0);
    EXPECT_TRUE(reports[0].mappingSeen.empty());
}

// --- Periodic sync --------------------------------------------------------------------------------

TEST_F(KavloUserTest, SyncInterval) {
    user_ = makeUser();
    const double now = clock_->absoluteNow();
    struct Case {
        const char* what;
        std::optional<std::string> email;
        bool requested;
        bool afterRestart;
        double lastSyncAgo;
        double interval;
    };
    const Case cases[] = {
        {"no credentials", std::nullopt, false, false, 0, 86400},
        {"an empty e-mail is not valid", std::string(""), true, false, 1e6, 86400},
        {"after a restart's sign-in", std::string("p@example.com"), false, true, 100, 3500},
        {"requested", std::string("p@example.com"), true, true, 100, 0},
        {"requested, not yet due", std::string("p@example.com"), true, false, 10, 20},
        {"default period", std::string("p@example.com"), false, false, 15, 45},
        {"overdue", std::string("p@example.com"), false, false, 61, 0},
    };
    for (const auto& c : cases) {
        user_->setEmail(c.email);
        user_->setPassword(std::string("PW"));
        user_->setSyncRequested(c.requested);
        user_->setSyncAfterRestart(c.afterRestart);
        user_->setLastSyncTime(now - c.lastSyncAgo);
        EXPECT_DOUBLE_EQ(user_->nextSyncInterval(), c.interval) << c.what;
    }
}

TEST_F(KavloUserTest, ASyncPassIsNotDueAgainAtOnce) {
    // A pass the re-login refuses (here: signed in, no device registered) starts no call; the
    // account must still not fall due on every plan of the scheduler.
    user_ = makeUser();
    user_->setEmail("p@example.com");
    user_->setPassword("PW");
    EXPECT_EQ(user_->nextSyncInterval(), 0);
    user_->sync();
    EXPECT_DOUBLE_EQ(user_->nextSyncInterval(), 60);
    clock_->advance(61);
    EXPECT_EQ(user_->nextSyncInterval(), 0);
}

TEST_F(KavloUserTest, RequestSyncAsksForOnePlan) {
    user_ = makeUser();
    std::promise<void> planned;
    int calls = 0;
    user_->setRequestUpdateBlock([&](SyncProtocol* member) {
        EXPECT_EQ(member, user_.get());
        if (++calls == 1) planned.set_value();
    });
    user_->requestSync();
    planned.get_future().wait();
    user_->requestSync();
    // Both requests were posted to the task queue; a task behind them shows they have run.
    std::promise<void> drained;
    user_->taskQueue()->post([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(user_->syncRequested());
}

// --- The user maps --------------------------------------------------------------------------------

TEST_F(KavloUserTest, MappingAndUnmapping) {
    user_ = makeUser();
    addProfiles({"child-1", "child-2"});

    user_->setKavloProfile(std::string("child-1"), 502, uuidOf("kid", 502));
    user_->setKavloProfile(std::string("child-2"), 503, uuidOf("teen", 503));
    EXPECT_EQ(user_->kavloProfileForUID(502)->identifier(), std::optional<std::string>("child-1"));
    EXPECT_EQ(user_->kavloProfileForUID(503)->identifier(), std::optional<std::string>("child-2"));
    EXPECT_FALSE(user_->kavloProfileForUID(501));
    EXPECT_EQ(user_->allKavloProfileUIDMapping(),
              (std::map<std::string, std::string>{{"502", "child-1"}, {"503", "child-2"}}));
    Dictionary r = record();
    EXPECT_EQ(Value(r["MMAP_KEY"]), Value(dict({{"502", "child-1"}, {"503", "child-2"}})));
    EXPECT_EQ(Value(r["UUIDMAP_KEY"]), Value(dict({{"502", uuidOf("kid", 502)}, {"503", uuidOf("teen", 503)}})));

    // An identifier that is not in the store unmaps; the UUID follows its own argument.
    delegate_.clear();
    user_->setKavloProfile(std::string("no-such-child"), 502, std::nullopt);
    user_->setKavloProfile(std::nullopt, 503, uuidOf("teen", 503));
    EXPECT_FALSE(user_->kavloProfileForUID(502));
    EXPECT_FALSE(user_->uuidForUID(502));
    EXPECT_FALSE(user_->kavloProfileForUID(503));
    EXPECT_EQ(user_->uuidForUID(503), uuidOf("teen", 503));
    auto reports = delegate_.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].profile, nullptr);
    EXPECT_EQ(reports[0].uid, 502);
    // The report comes after the change and may read the account.
    EXPECT_EQ(reports[0].mappingSeen, (std::map<std::string, std::string>{{"503", "child-2"}}));
    EXPECT_EQ(reports[1].uid, 503);
    EXPECT_TRUE(reports[1].mappingSeen.empty());
    r = record();
    EXPECT_EQ(Value(r["MMAP_KEY"]), Value(Dictionary{}));
    EXPECT_EQ(Value(r["UUIDMAP_KEY"]), Value(dict({{"503", uuidOf("teen", 503)}})));
}

TEST_F(KavloUserTest, AMappingWithoutUUIDAdoptsTheAccountsAtTheNextCheck) {
    user_ = makeUser();
    addProfiles({"child-1"});
    user_->setKavloProfile(std::string("child-1"), 502, uuidOf("kid", 502));
    user_->setKavloProfile(std::string("child-1"), 502, std::nullopt);
    EXPECT_EQ(user_->kavloProfileForUID(502)->identifier(), std::optional<std::string>("child-1"));
    EXPECT_FALSE(user_->uuidForUID(502));

    delegate_.clear();
    user_->refreshKavloProfileUIDMapping();
    EXPECT_EQ(user_->uuidForUID(502), uuidOf("kid", 502));
    EXPECT_EQ(user_->kavloProfileForUID(502)->identifier(), std::optional<std::string>("child-1"));
    ASSERT_EQ(delegate_.reports().size(), 1u);
    EXPECT_EQ(delegate_.reports()[0].uid, 0);
    EXPECT_EQ(Value(record()["UUIDMAP_KEY"]), Value(dict({{"502", uuidOf("kid", 502)}})));

    // Nothing changed: no report.
    delegate_.clear();
    user_->refreshKavloProfileUIDMapping();
    EXPECT_TRUE(delegate_.reports().empty());
}

TEST_F(KavloUserTest, AReCreatedAccountLosesTheMappingAtTheNextStart) {
    user_ = makeUser();
    addProfiles({"child-1", "child-2"});
    user_->setKavloProfile(std::string("child-1"), 502, uuidOf("kid", 502));
    user_->setKavloProfile(std::string("child-2"), 503, uuidOf("teen", 503));

    // 502 deleted and re-created under another name; 503 re-created with the same name.
    setAccounts({{"parent", 501}, {"newkid", 502}, {"teen", 503}});
    restart();
    EXPECT_FALSE(user_->kavloProfileForUID(502));
    EXPECT_FALSE(user_->uuidForUID(502));
    EXPECT_EQ(user_->kavloProfileForUID(503)->identifier(), std::optional<std::string>("child-2"));
    Dictionary r = record();
    EXPECT_EQ(Value(r["MMAP_KEY"]), Value(dict({{"503", "child-2"}})));
    EXPECT_EQ(Value(r["UUIDMAP_KEY"]), Value(dict({{"503", uuidOf("teen", 503)}})));
}

TEST_F(KavloUserTest, AFailedOrEmptyListingKeepsEveryMapping) {
    user_ = makeUser();
    addProfiles({"child-1"});
    user_->setKavloProfile(std::string("child-1"), 502, uuidOf("kid", 502));
    delegate_.clear();

    struct Case {
        const char* what;
        std::function<void()> breakIt;
    };
    const Case cases[] = {
        {"passwd file missing", [&] { fs::remove(sources_.passwdFile); }},
        {"machine id missing", [&] { fs::remove(sources_.machineIdFile); }},
        {"nobody listed", [&] { setAccounts({}); }},
    };
    for (const auto& c : cases) {
        c.breakIt();
        EXPECT_FALSE(user_->updateUserMap()) << c.what;
        user_->refreshKavloProfileUIDMapping();
        EXPECT_EQ(user_->kavloProfileForUID(502)->identifier(), std::optional<std::string>("child-1")) << c.what;
        EXPECT_EQ(user_->uuidForUID(502), uuidOf("kid", 502)) << c.what;
        restart();  // the check at start as well
        EXPECT_TRUE(user_->kavloProfileForUID(502)) << c.what;
        test::writeTextFile(sources_.machineIdFile, std::string(kMachineId) + "\n");
        setAccounts({{"parent", 501}, {"kid", 502}});
    }
    EXPECT_TRUE(delegate_.reports().empty());

    // A listing that works and lacks the account does drop it.
    setAccounts({{"parent", 501}});
    EXPECT_TRUE(user_->updateUserMap());
    EXPECT_FALSE(user_->kavloProfileForUID(502));
}

TEST_F(KavloUserTest, UserIdsAreComparedAsNumbers) {
    seedRecord(
        dict({{"PROF_KEY", dict({{"child-1", storedProfile("child-1")}, {"child-2", storedProfile("child-2")}})},
              {"MMAP_KEY", dict({{"0502", "child-2"}, {"502", "child-1"}, {"0503", "child-2"}, {"kid", "child-1"}})},
              {"UUIDMAP_KEY", dict({{"502", uuidOf("kid", 502)}, {"00503", uuidOf("teen", 503)}})}}));
    user_ = makeUser();
    EXPECT_EQ(user_->kavloProfileForUID(502)->identifier(), std::optional<std::string>("child-1"));
    EXPECT_EQ(user_->kavloProfileForUID(503)->identifier(), std::optional<std::string>("child-2"));
    EXPECT_EQ(user_->uuidForUID(503), uuidOf("teen", 503));
    EXPECT_EQ(user_->allKavloProfileUIDMapping(),
              (std::map<std::string, std::string>{{"502", "child-1"}, {"503", "child-2"}}));
    user_->persistData();
    EXPECT_EQ(Value(record()["MMAP_KEY"]), Value(dict({{"502", "child-1"}, {"503", "child-2"}})));
}

TEST_F(KavloUserTest, AProfileGoneFromTheStoreIsNoLongerFound) {
    user_ = makeUser();
    addProfiles({"child-1"});
    user_->setKavloProfile(std::string("child-1"), 502, uuidOf("kid", 502));
    user_->setProfiles(KavloUser::ProfileStore{});
    EXPECT_FALSE(user_->kavloProfileForUID(502));
    EXPECT_EQ(user_->allKavloProfileUIDMapping().count("502"), 1u);
}

TEST_F(KavloUserTest, MigrationRewritesOldIdentifiers) {
    user_ = makeUser();
    auto p1 = std::make_shared<KavloProfile>();
    p1->setIdentifier("new-1");
    p1->setOld_identifier("old-1");
    auto p2 = std::make_shared<KavloProfile>();
    p2->setIdentifier("new-2");
    p2->setOld_identifier("old-2");
    user_->setProfiles(KavloUser::ProfileStore{{"new-1", p1}, {"new-2", p2}});
    user_->setMacUserProfileMap(KavloUser::UidMap{{502, "old-1"}, {503, "old-unknown"}});
    user_->setMacUserUUIDMap(KavloUser::UidMap{{502, uuidOf("kid", 502)}, {503, uuidOf("teen", 503)}});

    user_->updateMacUserProfileMapWithMigratedProfiles();
    EXPECT_EQ(user_->allKavloProfileUIDMapping(), (std::map<std::string, std::string>{{"502", "new-1"}}));
    EXPECT_EQ(user_->uuidForUID(503), uuidOf("teen", 503));  // the UUID map is left alone
    EXPECT_EQ(Value(record()["MMAP_KEY"]), Value(dict({{"502", "new-1"}})));
}

TEST_F(KavloUserTest, ParentModeRecord) {
    user_ = makeUser();
    EXPECT_FALSE(user_->allParentModeMapping());
    Array mapping{Value(dict({{"uuid", uuidOf("kid", 502)}, {"profileid", "child-1"}}))};
    user_->setParentModeDictWith(dict({{"mapping", mapping},
                                       {"key", "502"},
                                       {"durationString", "1 hour"},
                                       {"endDate", Date{7.5e8}},
                                       {"extra", "ignored"}}));
    EXPECT_EQ(
        Value(*user_->allParentModeMapping()),
        Value(dict({{"mapping", mapping}, {"key", "502"}, {"durationString", "1 hour"}, {"endDate", Date{7.5e8}}})));
    // A later call without an end date keeps the earlier one; a missing key is removed.
    user_->setParentModeDictWith(dict({{"mapping", mapping}, {"durationString", "System Sleep"}}));
    EXPECT_EQ(Value(*user_->allParentModeMapping()),
              Value(dict({{"mapping", mapping}, {"durationString", "System Sleep"}, {"endDate", Date{7.5e8}}})));
    user_->setParentModeDictWith(std::nullopt);
    EXPECT_FALSE(user_->allParentModeMapping());
}

TEST_F(KavloUserTest, MacUsersListsTheLocalAccounts) {
    user_ = makeUser();
    EXPECT_EQ(user_->macUsers(),
              (std::map<std::string, std::string>{
                  {"501", uuidOf("parent", 501)}, {"502", uuidOf("kid", 502)}, {"503", uuidOf("teen", 503)}}));
    fs::remove(sources_.passwdFile);
    EXPECT_TRUE(user_->macUsers().empty());
}

// --- Screen time from device-management profiles ------------------------------------------------

TEST_F(KavloUserTest, DayAndTimeNumbers) {
    struct Case {
        std::int64_t n;
        std::int64_t day;
        double time;
    };
    for (const Case& c : std::vector<Case>{{10800, 1, 28800},
                                           {11200, 1, 43200},
                                           {123, 1, 82800},
                                           {20000, 2, 0},
                                           {70000, 7, 0},
                                           {999, 9, 99 * 3600},
                                           {71259, 7, 46740}}) {
        const Value d(KavloUser::getDayAndTimeFromNumber(c.n));
        EXPECT_EQ(*d.integerFor("Day"), c.day) << c.n;
        EXPECT_EQ(*d.numberFor("Time"), c.time) << c.n;
    }
}

TEST_F(KavloUserTest, ScreenTimeProfilesFillAndClearTheSevenDailyTables) {
    user_ = makeUser();
    addProfiles({"child-1", "child-2"});
    auto windows = [](std::vector<std::pair<int, int>> list) {
        Array out;
        for (auto [s, e] : list) out.emplace_back(dict({{"StartTime", s}, {"EndTime", e}}));
        return out;
    };
    const Value config(Array{
        Value(dict({{"UserUUID", "child-1"}, {"ScreenTimes", windows({{10800, 11200}, {123, 20000}})}})),
        Value(dict({{"UserUUID", "child-2"}, {"ScreenTimes", windows({{10000, 70000}})}})),
        Value(dict({{"UserUUID", "nobody"}, {"ScreenTimes", windows({{10800, 11200}})}})),
    });
    user_->updateWithScreenTimeConfiguration(config, "st.1");

    auto tables = user_->kavloProfileForIdentifier("child-1")->dailyScreenTimes();
    ASSERT_TRUE(tables);
    ASSERT_EQ(tables->size(), 7u);
    // Sunday first: Monday sits at position 1.
    const Data monday = (*tables)[1]->minuteOfDayData();
    ASSERT_EQ(monday.size(), 1440u);
    EXPECT_EQ(monday[479], 1);
    EXPECT_EQ(monday[480], 0);
    EXPECT_EQ(monday[719], 0);
    EXPECT_EQ(monday[720], 1);
    EXPECT_EQ(monday[1380], 0);  // 23:00 to the end of the day
    EXPECT_EQ(monday[1439], 0);
    const Data sunday = (*tables)[0]->minuteOfDayData();
    EXPECT_EQ(std::count(sunday.begin(), sunday.end(), 0), 0);

    // Monday to Sunday blocks every minute of every day.
    auto all = user_->kavloProfileForIdentifier("child-2")->dailyScreenTimes();
    ASSERT_TRUE(all);
    for (const auto& t : *all) {
        const Data d = t->minuteOfDayData();
        EXPECT_EQ(std::count(d.begin(), d.end(), 0), 1440);
    }

    // Another identifier removes nothing; the same one clears the tables.
    user_->removeProfilesWithScreenTimeConfiguration(config, "st.other");
    EXPECT_TRUE(user_->kavloProfileForIdentifier("child-1")->dailyScreenTimes());
    user_->removeProfilesWithScreenTimeConfiguration(config, "st.1");
    EXPECT_FALSE(user_->kavloProfileForIdentifier("child-1")->dailyScreenTimes());
    EXPECT_FALSE(user_->kavloProfileForIdentifier("child-2")->dailyScreenTimes());

    // Overrides are kept whole and removed by their own identifier only.
    const Dictionary override = dict({{"ManagedUserUUID", "child-1"}, {"OverrideType", "block"}});
    user_->updateWithScreenTimeOverridesConfiguration(override, "ov.1");
    // Kept whole, with what the evaluation reads added: no removal date lasts until removed.
    Dictionary translated = override;
    translated["endTime"] = 1440;
    translated["overrideType"] = 0;
    EXPECT_EQ(user_->kavloProfileForIdentifier("child-1")->edmScreenTimeOverrides(),
              std::optional<Dictionary>(translated));
    user_->removeProfilesWithScreenTimeOverridesConfiguration(override, "ov.2");
    EXPECT_TRUE(user_->kavloProfileForIdentifier("child-1")->edmScreenTimeOverrides());
    // The server's pause is not the profile's to remove.
    const Dictionary pause{{"endTime", 900}, {"overrideType", 2}};
    user_->kavloProfileForIdentifier("child-1")->setScreenTimeOverrides(pause);
    user_->removeProfilesWithScreenTimeOverridesConfiguration(override, "ov.1");
    EXPECT_FALSE(user_->kavloProfileForIdentifier("child-1")->edmScreenTimeOverrides());
    EXPECT_EQ(user_->kavloProfileForIdentifier("child-1")->screenTimeOverrides(), std::optional<Dictionary>(pause));
}

TEST(KavloUserOverrideTranslation, EndAndTypeForTheEvaluation) {
    const double now = LocalTime::unixFromLocal(2026, 3, 10, 12, 0);
    struct Case {
        const char* name;
        Dictionary given;
        std::int64_t endTime;
        std::int64_t overrideType;
    };
    const std::vector<Case> cases = {
        {"removal today", {{"RemovalDate", Date{absoluteFromUnix(now + 5400)}}, {"OverrideType", 1}}, 810, 1},
        {"removal passed", {{"RemovalDate", Date{absoluteFromUnix(now - 60)}}, {"OverrideType", "1"}}, 0, 1},
        {"removal tomorrow", {{"RemovalDate", Date{absoluteFromUnix(now + 86400)}}}, 1440, 0},
        {"a duration", {{"DurationUntilRemoval", 600}, {"OverrideType", "block"}}, 730, 0},
        {"neither", {{"OverrideType", 2}}, 1440, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary d = c.given;
        KavloUser::translateOverrideForEvaluation(d, now);
        EXPECT_EQ(d.at("endTime"), Value(c.endTime));
        EXPECT_EQ(d.at("overrideType"), Value(c.overrideType));
        for (const auto& [k, v] : c.given) EXPECT_EQ(d.at(k), v) << "kept: " << k;
    }
}

}  // namespace
}  // namespace kavlo
