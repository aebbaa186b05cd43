#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"
#include "platform/securestore/SecureItemFile.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Host/SyncScheduler.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "tqz5w8rhe";
constexpr std::uint32_t kRounds = 2000;

// What the service's components keep, one top-level key each.
Dictionary serviceState(const std::string& variant) {
    Dictionary all;
    all["SINFO"] = dict({{"NKEY", variant == "b" ? "0" : "1"}, {"LKEY", "1"}, {"STKEY", "0"}});
    all["UINFO"] = dict({{"ACHECK", true}, {"ADOWN", false}});
    all["DINFO"] = dict({{"DNAME_KEY", "kitchen-pc"},
                         {"DID_KEY", "device-" + variant},
                         {"DUDID_KEY", Data{0, 1, 2, 255}},
                         {"DPROFHASH_KEY", 42}});
    all["CINFO"] = dict({{"PBIP", "203.0.113.7"}, {"STIME", 7.25e8}, {"CPRT", 443}});
    all["AINFO"] = dict({{"user", "parent@example.com"},
                         {"token", "secret-token-" + variant},
                         {"profiles", Array{Value(dict({{"id", 1}})), Value(dict({{"id", 2}}))}}});
    all["EDM_PARAMS_KEY"] = dict({{"enrolled", true}, {"since", Date{7.0e8}}});
    all["ST_PARAMS_KEY"] = dict({{"ST_USAGE_KEY", dict({{"501", 3600.5}})}, {"ST_SEND_TIME_KEY", -1}});
    return all;
}

class PersistentDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::resetSinks();
        log::setMask(log::kAll);
        log::addCallbackSink([this](log::Level, const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        });
    }
    void TearDown() override {
        AtomicFile::setFaultHookForTesting(nullptr);
        log::resetSinks();
    }

    PersistentDataOptions options() const {
        PersistentDataOptions o;
        o.appName = "KavloService";
        o.filePath = root.under("/Library/Kavlo/Service/kavlo_service.data").string();
        o.keychainDirectory = keychainDir.string();
        o.keychainPassword = kPassword;
        o.clock = clock;
        o.keyDerivationRounds = kRounds;
        return o;
    }
    std::shared_ptr<PersistentData> makeStore() const { return std::make_shared<PersistentData>(options()); }

    void storeAll(PersistentData& store, const Dictionary& all) {
        for (const auto& [key, value] : all) store.updateSecureDictionary(*value.asDictionary(), key);
    }
    void expectAll(PersistentData& store, const Dictionary& all) {
        for (const auto& [key, value] : all) {
            auto got = store.secureDictionaryForKey(key);
            ASSERT_TRUE(got) << key;
            EXPECT_EQ(Value(*got), value) << key;
        }
    }
    // The items in the store's file, read through the file layer itself.
    std::vector<SecureItem> itemsOnDisk() const {
        OptError error;
        auto f = SecureItemFile::open(keychainFile.string(), kPassword, &error);
        EXPECT_TRUE(f);
        std::vector<SecureItem> items;
        if (!f) return items;
        EXPECT_FALSE(f->unlock(kPassword));
        EXPECT_FALSE(f->readItems(items));
        return items;
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(logMutex);
        for (const auto& line : logLines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    test::TempRoot root;
    fs::path keychainDir = root.under("/Library/Kavlo/Keychains");
    fs::path keychainFile = keychainDir / "KavloService.sdata.keychain";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1700000000.0);
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(PersistentDataTest, EveryKeyComesBackAfterARestart) {
    {
        auto store = makeStore();
        EXPECT_EQ(store->persistStatus(), 0);
        EXPECT_FALSE(store->secureDictionaryForKey("SINFO"));  // first start: empty
        storeAll(*store, serviceState("a"));
        store->flush();
        EXPECT_EQ(store->persistStatus(), 0);
    }
    {
        auto store = makeStore();
        expectAll(*store, serviceState("a"));
        // A switch change, then the flush that SIGTERM makes.
        Dictionary settings = *serviceState("b").at("SINFO").asDictionary();
        store->updateSecureDictionary(settings, "SINFO");
        store->flush();
    }
    auto store = makeStore();
    Dictionary expected = serviceState("a");
    expected["SINFO"] = serviceState("b").at("SINFO");
    expectAll(*store, expected);
    EXPECT_EQ(store->persistStatus(), 0);

    EXPECT_EQ(fs::status(keychainFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(keychainDir).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string bytes = test::readFile(keychainFile);
    for (const char* text : {"SINFO", "AINFO", "NKEY", "parent@example.com", "secret-token-a", "kitchen-pc",
                             "203.0.113.7", "plist", kPassword}) {
        EXPECT_EQ(bytes.find(text), std::string::npos) << text;
    }
    EXPECT_FALSE(logged("secret-token-a"));
    EXPECT_FALSE(logged(kPassword));
}

TEST_F(PersistentDataTest, BlankKeysAreIgnored) {
    auto store = makeStore();
    for (const char* key : {"", " ", "   ", "\t", " \n\r "}) {
        SCOPED_TRACE(testing::Message() << '"' << key << '"');
        store->updateSecureDictionary(dict({{"x", 1}}), key);
        EXPECT_FALSE(store->secureDictionaryForKey(key));
        EXPECT_GT(store->nextSyncInterval(), 0);  // nothing changed
    }
    // Keys are kept untrimmed: " SINFO" is not "SINFO".
    store->updateSecureDictionary(dict({{"x", 1}}), " SINFO");
    EXPECT_TRUE(store->secureDictionaryForKey(" SINFO"));
    EXPECT_FALSE(store->secureDictionaryForKey("SINFO"));
}

TEST_F(PersistentDataTest, CallersNeverShareTheStoredDictionary) {
    auto store = makeStore();
    Dictionary mine = dict({{"NKEY", "1"}});
    store->updateSecureDictionary(mine, "SINFO");
    mine["NKEY"] = "0";
    mine["extra"] = true;
    auto copy = store->secureDictionaryForKey("SINFO");
    ASSERT_TRUE(copy);
    EXPECT_EQ(Value(*copy), Value(dict({{"NKEY", "1"}})));
    (*copy)["NKEY"] = "changed";
    EXPECT_EQ(Value(*store->secureDictionaryForKey("SINFO")), Value(dict({{"NKEY", "1"}})));
    EXPECT_FALSE(store->secureDictionaryForKey("UINFO"));
}

TEST_F(PersistentDataTest, AWriteHoldsOneItemPerKeyWithTheLatestValue) {
    auto store = makeStore();
    store->updateSecureDictionary(dict({{"v", 1}}), "SINFO");
    store->updateSecureDictionary(dict({{"v", 2}}), "SINFO");
    store->updateSecureDictionary(dict({{"v", 3}}), "DINFO");
    store->flush();

    std::vector<SecureItem> items = itemsOnDisk();
    ASSERT_EQ(items.size(), 2u);
    Dictionary merged;
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].account, "Entry" + std::to_string(i));
        PlistResult parsed = PropertyList::parse(toString(items[i].data));
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(parsed.value.isDictionary());
        ASSERT_EQ(parsed.value.asDictionary()->size(), 1u);
        merged.insert(parsed.value.asDictionary()->begin(), parsed.value.asDictionary()->end());
    }
    EXPECT_EQ(Value(merged), Value(dict({{"SINFO", dict({{"v", 2}})}, {"DINFO", dict({{"v", 3}})}})));
}

// Reading merges every item whatever its account; what does not read as a dictionary is skipped
// (and its key falls back to the owner's defaults).
TEST_F(PersistentDataTest, StartUpMergesReadableItemsAndSkipsTheRest) {
    {
        SecureItemFileOptions o;
        o.iterations = kRounds;
        auto f = SecureItemFile::open(keychainFile.string(), kPassword, nullptr, o);
        ASSERT_TRUE(f);
        auto archive = [](const Dictionary& d) { return toData(PropertyList::toXML(Value(d))); };
        ASSERT_FALSE(f->unlock(kPassword));
        ASSERT_FALSE(f->replaceAllItems({
            {"Entry7", archive(dict({{"SINFO", dict({{"NKEY", "old"}})}}))},
            {"Entry0", toData("not a property list")},
            {"whatever", archive(dict({{"SINFO", dict({{"NKEY", "new"}})}, {"UINFO", dict({{"ACHECK", true}})}}))},
            {"Entry1", toData(PropertyList::toXML(Value(Array{1, 2})))},
            {"Entry2", archive(dict({{"CINFO", dict({{"PBIP", "198.51.100.1"}})}}))},
        }));
    }
    auto store = makeStore();
    EXPECT_EQ(store->persistStatus(), 0);
    EXPECT_EQ(Value(*store->secureDictionaryForKey("SINFO")), Value(dict({{"NKEY", "new"}})));
    EXPECT_EQ(Value(*store->secureDictionaryForKey("UINFO")), Value(dict({{"ACHECK", true}})));
    EXPECT_EQ(Value(*store->secureDictionaryForKey("CINFO")), Value(dict({{"PBIP", "198.51.100.1"}})));

    // The next write drops the unreadable items.
    store->updateSecureDictionary(dict({{"ACHECK", false}}), "UINFO");
    store->flush();
    EXPECT_EQ(itemsOnDisk().size(), 3u);
}

// The store is due at once after a change, otherwise 60 s after its last write; a sync with
// nothing changed writes nothing.
TEST_F(PersistentDataTest, IntervalFollowsChangesAndTheSixtySecondRule) {
    auto store = makeStore();
    EXPECT_DOUBLE_EQ(store->nextSyncInterval(), 60);
    clock->advance(20);
    EXPECT_DOUBLE_EQ(store->nextSyncInterval(), 40);

    store->updateSecureDictionary(dict({{"NKEY", "1"}}), "SINFO");
    EXPECT_EQ(store->nextSyncInterval(), 0);
    store->sync();
    store->secureDictionaryForKey("SINFO");  // waits for the store's queue
    EXPECT_EQ(itemsOnDisk().size(), 1u);
    EXPECT_DOUBLE_EQ(store->nextSyncInterval(), 60);

    // A change in the same clock tick as the write is still a change.
    store->updateSecureDictionary(dict({{"NKEY", "0"}}), "SINFO");
    EXPECT_EQ(store->nextSyncInterval(), 0);
    store->sync();
    store->secureDictionaryForKey("SINFO");
    const std::string written = test::readFile(keychainFile);

    clock->advance(59.5);
    EXPECT_DOUBLE_EQ(store->nextSyncInterval(), 0.5);
    clock->advance(0.5);
    EXPECT_EQ(store->nextSyncInterval(), 0);
    store->sync();
    store->secureDictionaryForKey("SINFO");
    EXPECT_EQ(test::readFile(keychainFile), written);  // unchanged: no write
    EXPECT_DOUBLE_EQ(store->nextSyncInterval(), 60);

    // A wall clock set back does not hide a change either.
    clock->setWallTime(clock->wallNow() - 3600);
    store->updateSecureDictionary(dict({{"NKEY", "1"}}), "SINFO");
    EXPECT_EQ(store->nextSyncInterval(), 0);
}

// With the scheduler: `persist` writes in the run that follows at once; without it the change
// waits for the store's regular run, 60 s after its previous one.
TEST_F(PersistentDataTest, PersistWritesAtOnceAndOtherwiseWithinSixtySeconds) {
    auto store = makeStore();
    SyncScheduler scheduler(clock);
    scheduler.addObject(store);
    scheduler.run();
    auto settle = [&] {
        for (int i = 0; i < 6; ++i) scheduler.taskQueue()->sync([] {});
        store->secureDictionaryForKey("SINFO");
    };
    auto onDisk = [&](const std::string& key) {
        for (const SecureItem& item : itemsOnDisk()) {
            if (toString(item.data).find("<key>" + key + "</key>") != std::string::npos) return true;
        }
        return false;
    };
    settle();

    store->updateSecureDictionary(dict({{"NKEY", "1"}}), "SINFO");
    store->persist();
    settle();
    clock->advance(0);  // the timer armed at "now"
    settle();
    EXPECT_TRUE(onDisk("SINFO"));

    clock->advance(10);
    settle();
    // The plan that followed the write armed the timer 60 s after it; a change without persist
    // is picked up there.
    store->updateSecureDictionary(dict({{"ACHECK", true}}), "UINFO");
    clock->advance(49);
    settle();
    EXPECT_FALSE(onDisk("UINFO"));
    clock->advance(1);
    settle();
    EXPECT_TRUE(onDisk("UINFO"));
    EXPECT_EQ(store->persistStatus(), 0);
}

TEST_F(PersistentDataTest, AFileThatFailsAuthenticationCountsAsNoStoreUntilTheNextWrite) {
    {
        auto store = makeStore();
        storeAll(*store, serviceState("a"));
        store->flush();
    }
    std::string bytes = test::readFile(keychainFile);
    bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 0x20);
    std::ofstream(keychainFile, std::ios::binary | std::ios::trunc) << bytes;

    auto store = makeStore();
    EXPECT_EQ(store->persistStatus(), -1);
    for (const auto& [key, value] : serviceState("a")) EXPECT_FALSE(store->secureDictionaryForKey(key)) << key;
    EXPECT_TRUE(fs::exists(keychainFile.string() + ".corrupt-1700000000"));
    EXPECT_TRUE(logged("failed authentication"));

    store->updateSecureDictionary(dict({{"NKEY", "1"}}), "SINFO");
    store->flush();
    EXPECT_EQ(store->persistStatus(), 0);
    store.reset();
    auto restarted = makeStore();
    EXPECT_EQ(restarted->persistStatus(), 0);
    EXPECT_EQ(Value(*restarted->secureDictionaryForKey("SINFO")), Value(dict({{"NKEY", "1"}})));
}

TEST_F(PersistentDataTest, WithoutASecureFileTheStoreWorksInMemoryAndSaysSo) {
    struct Case {
        const char* name;
        std::function<void(PersistentDataOptions&)> setUp;
    };
    const std::vector<Case> cases = {
        {"folder cannot be made",
         [this](PersistentDataOptions& o) {
             std::ofstream(root.path() / "a-file") << "x";
             o.keychainDirectory = (root.path() / "a-file" / "Keychains").string();
         }},
        {"no application name", [](PersistentDataOptions& o) { o.appName = "  "; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        PersistentDataOptions o = options();
        c.setUp(o);
        auto store = std::make_shared<PersistentData>(o);
        EXPECT_EQ(store->persistStatus(), -1);
        EXPECT_TRUE(logged("NULL Keychain! Cannot load data into persistent data"));
        store->updateSecureDictionary(dict({{"NKEY", "1"}}), "SINFO");
        EXPECT_EQ(Value(*store->secureDictionaryForKey("SINFO")), Value(dict({{"NKEY", "1"}})));
        store->sync();
        // Nothing to write to: the store must not stay due and keep the scheduler spinning.
        EXPECT_GT(store->nextSyncInterval(), 0);
        store->flush();
        EXPECT_EQ(store->persistStatus(), -1);
        EXPECT_FALSE(fs::exists(keychainFile));
    }
}

// A write cut short between the temporary file and the rename leaves the last good store, and
// the status says the write failed until one succeeds.
TEST_F(PersistentDataTest, AFailedWriteKeepsThePreviousStore) {
    auto store = makeStore();
    storeAll(*store, serviceState("a"));
    store->flush();

    AtomicFile::setFaultHookForTesting([](const std::string&, const std::string&) { return false; });
    Dictionary lost = *serviceState("b").at("SINFO").asDictionary();
    store->updateSecureDictionary(lost, "SINFO");
    store->flush();
    EXPECT_EQ(store->persistStatus(), -2);
    EXPECT_TRUE(logged("secure store write failed"));
    AtomicFile::setFaultHookForTesting(nullptr);

    {
        auto other = makeStore();  // what a restart right now would see
        EXPECT_EQ(other->persistStatus(), 0);
        expectAll(*other, serviceState("a"));
    }

    // No further change is needed: the store writes again in its next regular run.
    EXPECT_GT(store->nextSyncInterval(), 0);
    clock->advance(60);
    EXPECT_EQ(store->nextSyncInterval(), 0);
    store->sync();
    store->secureDictionaryForKey("SINFO");  // waits for the store's queue
    EXPECT_EQ(store->persistStatus(), 0);
    auto restarted = makeStore();
    EXPECT_EQ(Value(*restarted->secureDictionaryForKey("SINFO")), Value(lost));
}

// A durable update is on disk, with every change stored before it, when its completion runs:
// a store opened right then (as a restart would) finds it, and the scheduler does not write it
// again. When it cannot be written, the completion says so.
TEST_F(PersistentDataTest, ADurableUpdateIsOnDiskWhenItsCompletionRuns) {
    auto durably = [](PersistentData& store, const Dictionary& d, const std::string& key) {
        std::promise<OptError> done;
        auto answered = done.get_future();
        store.updateSecureDictionary(d, key, [&done](const OptError& error) { done.set_value(error); });
        return answered.get();
    };
    const Dictionary state = serviceState("a");
    auto store = makeStore();
    for (const auto& [key, value] : state) {
        if (key != "AINFO") store->updateSecureDictionary(*value.asDictionary(), key);
    }
    EXPECT_FALSE(durably(*store, *state.at("AINFO").asDictionary(), "AINFO"));
    {
        auto restarted = makeStore();
        expectAll(*restarted, state);
    }
    EXPECT_EQ(itemsOnDisk().size(), state.size()) << "one write of every key";
    EXPECT_GT(store->nextSyncInterval(), 0) << "written durably, yet due again";

    // A failed write: the completion has the error, the disk the previous store, and the
    // regular run writes it later.
    AtomicFile::setFaultHookForTesting([](const std::string&, const std::string&) { return false; });
    const Dictionary changed = *serviceState("b").at("AINFO").asDictionary();
    EXPECT_TRUE(durably(*store, changed, "AINFO"));
    AtomicFile::setFaultHookForTesting(nullptr);
    EXPECT_EQ(store->persistStatus(), -2);
    expectAll(*makeStore(), state);
    store->flush();
    EXPECT_EQ(Value(*makeStore()->secureDictionaryForKey("AINFO")), Value(changed));

    // Nowhere to write, or a key that is never stored.
    PersistentDataOptions o = options();
    o.appName = " ";
    PersistentData memoryOnly(o);
    EXPECT_TRUE(durably(memoryOnly, changed, "AINFO"));
    EXPECT_TRUE(durably(*store, changed, " "));
}

}  // namespace
