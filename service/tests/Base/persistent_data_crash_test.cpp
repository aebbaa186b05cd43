// The store against real crashes: a child process (this test program again) writes the store in a
// loop and is killed with SIGKILL at random moments, or kills itself between a write and its
// rename; every restart must find a whole, readable store. A second child drives the account
// through control commands, as the applications do, and every change it was told is done must
// be there after the kill, whole.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/Process.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Host/SyncScheduler.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/ControlConnection.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

extern char** environ;

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRootVariable = "KAVLO_CRASH_WRITER_ROOT";
constexpr const char* kDieBeforeRenameVariable = "KAVLO_CRASH_WRITER_DIE_BEFORE_RENAME";
const std::vector<std::string> kKeys = {"SINFO", "UINFO", "DINFO", "CINFO", "AINFO", "EDM_PARAMS_KEY", "ST_PARAMS_KEY"};

PersistentDataOptions optionsUnder(const fs::path& root) {
    PersistentDataOptions o;
    o.appName = "KavloService";
    o.filePath = (root / "Library/Kavlo/Service/kavlo_service.data").string();
    o.keychainDirectory = (root / "Library/Kavlo/Keychains").string();
    o.keychainPassword = "tqz5w8rhe";
    o.clock = std::make_shared<ManualClock>(1700000000.0);
    o.keyDerivationRounds = 2000;
    return o;
}

void writeRound(PersistentData& store, std::int64_t round) {
    for (const std::string& key : kKeys) {
        store.updateSecureDictionary(dict({{"round", round}, {"owner", key}, {"blob", std::string(20000, 'r')}}), key);
    }
    store.flush();
}

// The round every key of a freshly opened store holds; fails the test when the store is
// unreadable, partly written or mixed from two writes.
std::int64_t checkStore(const fs::path& root) {
    PersistentData store(optionsUnder(root));
    EXPECT_EQ(store.persistStatus(), 0) << "the store did not open cleanly";
    std::optional<std::int64_t> round;
    for (const std::string& key : kKeys) {
        auto d = store.secureDictionaryForKey(key);
        EXPECT_TRUE(d) << key << " is missing";
        if (!d) return -1;
        const Value v(*d);
        EXPECT_EQ(v.stringFor("owner") ? *v.stringFor("owner") : "", key);
        auto r = v.integerFor("round");
        EXPECT_TRUE(r) << key;
        if (!r) return -1;
        if (round) {
            EXPECT_EQ(*r, *round) << key << " comes from another write";
        }
        round = *r;
    }
    for (const auto& e : fs::directory_iterator(root / "Library/Kavlo/Keychains")) {
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << "a file was set aside";
    }
    return round.value_or(-1);
}

// Starts this test program again as the child that runs `childTest`.
std::shared_ptr<Process> startWriter(const fs::path& root, const std::string& dieBeforeRename, const ExecutorPtr& queue,
                                     std::promise<ProcessResult>& done,
                                     const std::string& childTest = "PersistentDataCrash.WriterChild") {
    std::map<std::string, std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    environment[kRootVariable] = root.string();
    if (!dieBeforeRename.empty()) environment[kDieBeforeRenameVariable] = dieBeforeRename;
    ProcessOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.arguments = {"--gtest_filter=" + childTest};
    options.environment = environment;
    options.timeoutSeconds = 100;
    return Process::start(options, queue, [&done](ProcessResult r) { done.set_value(std::move(r)); });
}

// The last round the child reported with `word` ("flushed", "acknowledged"), or -1.
std::int64_t lastReportedRound(const std::string& output, const std::string& word = "flushed") {
    std::int64_t last = -1;
    const std::string prefix = word + " ";
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) last = std::stoll(line.substr(prefix.size()));
    }
    return last;
}

// --- The account driven by control commands ---------------------------------------------------

// Users 1000 to 1009; round r maps user 1000 + i to "child-2" when bit i of r is set, else to
// "child-1", so every mapping names its round, and a mapping stored half of one round and half of
// another names a third.
constexpr int kMapUsers = 10;
constexpr std::int64_t kMapRounds = std::int64_t{1} << kMapUsers;
// A child stops well before the rounds wrap round, so a round is known from its mapping.
constexpr std::int64_t kRoundsPerMapChild = 900;
constexpr const char* kToken = "5A1F0C3E9B7D42A68E0F1C2B3A4D5E6F";

LocalAccountsSources mapAccountsUnder(const fs::path& root) {
    LocalAccountsSources sources;
    sources.passwdFile = (root / "etc/passwd").string();
    sources.groupFile = (root / "etc/group").string();
    sources.loginDefs = (root / "etc/login.defs").string();
    sources.machineIdFile = (root / "etc/machine-id").string();
    sources.iconDirectory = (root / "icons").string();
    return sources;
}

void writeMapAccounts(const fs::path& root) {
    const LocalAccountsSources sources = mapAccountsUnder(root);
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    for (int i = 0; i < kMapUsers; ++i) {
        const std::string uid = std::to_string(1000 + i);
        passwd +=
            "kid" + std::to_string(i) + ":x:" + uid + ":" + uid + "::/home/kid" + std::to_string(i) + ":/bin/bash\n";
    }
    test::writeTextFile(sources.passwdFile, passwd);
    test::writeTextFile(sources.groupFile, "sudo:x:27:\n");
    test::writeTextFile(sources.loginDefs, "UID_MIN 1000\nUID_MAX 60000\n");
    test::writeTextFile(sources.machineIdFile, "5f3e2d1c0b0a09080706050403020100\n");
}

// The store with the real clock: the scheduler's timers run it as they do in the service.
PersistentDataOptions mapStoreOptions(const fs::path& root) {
    PersistentDataOptions o = optionsUnder(root);
    o.clock = nullptr;
    return o;
}

// The account as the service wires it for the control port: the store run by the scheduler, the
// account on it, and one control connection holding the parent's login token.
struct MapWorld {
    explicit MapWorld(const fs::path& root)
        : store(std::make_shared<PersistentData>(mapStoreOptions(root))),
          accounts(LocalAccounts::create(mapAccountsUnder(root))) {
        scheduler.addObject(store);
        scheduler.run();
        user = std::make_shared<KavloUser>(nullptr, nullptr, nullptr, store, nullptr, accounts);
        user->setEmail(std::string("parent@example.com"));
        user->setPassword(std::string("5F4DCC3B5AA765D61D8327DEB882CF99"));
        KavloUser::ProfileStore profiles;
        for (const char* id : {"child-1", "child-2"}) profiles[id] = test::makeProfile(id, std::string("tok-") + id);
        user->setProfiles(profiles);
        uuids = user->macUsers();
        context->setUser(user);
        conn = std::make_unique<uitest::Conn>(context);
        EXPECT_TRUE(conn->initialize());
        conn->responder().setLoginToken(std::string(kToken));
    }
    ~MapWorld() {
        conn.reset();
        scheduler.stop();
        store->flush();
    }

    // Sends round r's mapping; true once the command answered success.
    bool map(std::int64_t round) {
        Array mapping;
        for (int i = 0; i < kMapUsers; ++i) {
            const std::string uid = std::to_string(1000 + i);
            const bool second = ((round % kMapRounds) >> i) & 1;
            mapping.emplace_back(Dictionary{{"uid", Value(uid)},
                                            {"profileid", Value(second ? "child-2" : "child-1")},
                                            {"uuid", Value(uuids.at(uid))}});
        }
        auto e = conn->command("map", uitest::withToken(kToken, {{"mapping", Value(mapping)}}));
        return e && !e->closed && e->status == 200;
    }

    std::shared_ptr<PersistentData> store;
    LocalAccountsPtr accounts;
    SyncScheduler scheduler;
    std::shared_ptr<KavloUser> user;
    std::shared_ptr<HTTPUIResponseContext> context = std::make_shared<HTTPUIResponseContext>();
    std::unique_ptr<uitest::Conn> conn;
    std::map<std::string, std::string> uuids;
};

// The round (modulo kMapRounds) of the mapping stored in the account's record; fails the test
// when the record is missing or the mapping is no round's whole mapping.
std::int64_t storedMapRound(const fs::path& root) {
    PersistentData store(mapStoreOptions(root));
    EXPECT_EQ(store.persistStatus(), 0) << "the store did not open cleanly";
    auto record = store.secureDictionaryForKey(KavloUser::kRecordKey);
    EXPECT_TRUE(record) << "the account's record is missing";
    if (!record) return -1;
    const Value whole(*record);
    const Value* stored = whole.find(KavloUser::kMacUserMapKey);
    const Dictionary* map = stored ? stored->asDictionary() : nullptr;
    EXPECT_TRUE(map) << "no user map stored";
    if (!map) return -1;
    std::int64_t round = 0;
    std::ostringstream seen;
    for (const auto& [uid, profile] : *map)
        seen << uid << "=" << (profile.asString() ? *profile.asString() : "?") << " ";
    EXPECT_EQ(map->size(), static_cast<std::size_t>(kMapUsers)) << "a mapping nobody asked for: " << seen.str();
    for (int i = 0; i < kMapUsers; ++i) {
        auto entry = map->find(std::to_string(1000 + i));
        const std::string* id = entry == map->end() ? nullptr : entry->second.asString();
        EXPECT_TRUE(id && (*id == "child-1" || *id == "child-2")) << "a mapping nobody asked for: " << seen.str();
        if (!id) return -1;
        if (*id == "child-2") round |= std::int64_t{1} << i;
    }
    return round;
}

// Not a test on its own: the control-command loop the map crash test starts as a child process.
TEST(PersistentDataCrash, MapChild) {
    const char* root = std::getenv(kRootVariable);
    if (!root) GTEST_SKIP() << "runs only as the child of the crash tests";
    MapWorld world(root);
    std::int64_t round = 0;
    if (auto map = world.user->allKavloProfileUIDMapping(); map.size() == kMapUsers) {
        for (int i = 0; i < kMapUsers; ++i) {
            if (map[std::to_string(1000 + i)] == "child-2") round |= std::int64_t{1} << i;
        }
    }
    { std::ofstream(fs::path(root) / "writer-ready") << ::getpid(); }
    for (std::int64_t n = 0; n < kRoundsPerMapChild; ++n) {
        ++round;
        if (!world.map(round)) {
            std::cout << "refused " << round << std::endl;
            std::_Exit(3);
        }
        std::cout << "acknowledged " << round << std::endl;
        if (n == 0) std::ofstream(fs::path(root) / "writer-wrote") << round;
    }
    // Out of rounds before the kill came: wait for it.
    for (;;) ::pause();
}

// Not a test on its own: the writer loop the tests below start as a child process.
TEST(PersistentDataCrash, WriterChild) {
    const char* root = std::getenv(kRootVariable);
    if (!root) GTEST_SKIP() << "runs only as the child of the crash tests";
    long dieAt = 0;
    if (const char* n = std::getenv(kDieBeforeRenameVariable)) dieAt = std::atol(n);
    PersistentData store(optionsUnder(root));
    std::int64_t round = 0;
    for (const std::string& key : kKeys) {
        if (auto d = store.secureDictionaryForKey(key))
            round = std::max(round, Value(*d).integerFor("round").value_or(0));
    }
    if (dieAt > 0) {
        // A crash exactly between the synced temporary file and the rename.
        auto writes = std::make_shared<long>(0);
        AtomicFile::setFaultHookForTesting([writes, dieAt](const std::string& path, const std::string&) {
            if (path.find(".sdata.keychain") != std::string::npos && ++*writes == dieAt) ::raise(SIGKILL);
            return true;
        });
    }
    // Tells the parent the loop begins, so its kills land among the writes.
    { std::ofstream(fs::path(root) / "writer-ready") << ::getpid(); }
    bool wroteOnce = false;
    for (;;) {
        ++round;
        writeRound(store, round);
        std::cout << "flushed " << round << std::endl;
        if (!wroteOnce) {
            wroteOnce = true;
            std::ofstream(fs::path(root) / "writer-wrote") << round;
        }
    }
}

class PersistentDataCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        PersistentData seed(optionsUnder(root.path()));
        writeRound(seed, 0);
    }

    // Runs one child to its end, killing it `killAfter` into its write loop (or after its first
    // write) unless it dies by itself.
    ProcessResult runChild(std::optional<std::chrono::microseconds> killAfter, const std::string& dieBeforeRename = "",
                           bool afterFirstWrite = false,
                           const std::string& childTest = "PersistentDataCrash.WriterChild") {
        const fs::path ready = root.path() / (afterFirstWrite ? "writer-wrote" : "writer-ready");
        fs::remove(root.path() / "writer-ready");
        fs::remove(root.path() / "writer-wrote");
        std::promise<ProcessResult> done;
        auto future = done.get_future();
        auto process = startWriter(root.path(), dieBeforeRename, queue, done, childTest);
        if (killAfter) {
            while (!fs::exists(ready) && future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {}
            std::this_thread::sleep_for(*killAfter);
            process->signal(SIGKILL);
        }
        ProcessResult result = future.get();
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.terminationSignal, SIGKILL) << "the writer ended otherwise:\n"
                                                     << result.standardOutput << result.standardError;
        return result;
    }

    test::TempRoot root;
    DispatchQueuePtr queue = DispatchQueue::create("crashTest");
};

TEST_F(PersistentDataCrashTest, SigkillDuringWritesNeverLeavesAnEmptyOrUnreadableStore) {
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "random seed " << seed);
    // Several writes' worth, so the kills fall on every phase of a write.
    std::uniform_int_distribution<int> delay(0, 150000);

    std::int64_t previous = checkStore(root.path());
    ASSERT_EQ(previous, 0);
    std::int64_t writesSeen = 0;
    for (int kill = 0; kill < 40; ++kill) {
        const auto after = std::chrono::microseconds(delay(random));
        SCOPED_TRACE(testing::Message() << "kill " << kill << " after " << after.count() << " us");
        // Every other child writes at least once, so the kills surely fall among writes.
        ProcessResult result = runChild(after, "", kill % 2 == 1);
        const std::int64_t reported = lastReportedRound(result.standardOutput);
        const std::int64_t found = checkStore(root.path());
        // Every flush that returned is on disk; the write under way may or may not have landed.
        EXPECT_GE(found, std::max(previous, reported));
        EXPECT_LE(found, std::max(previous, reported) + 1);
        writesSeen += found - previous;
        previous = found;
        if (HasFailure()) break;
    }
    EXPECT_GT(writesSeen, 0) << "no kill came after the child had started writing";
}

TEST_F(PersistentDataCrashTest, ACrashBetweenWriteAndRenameKeepsThePreviousWrite) {
    for (const char* dieAt : {"1", "3"}) {
        SCOPED_TRACE(testing::Message() << "dies at write " << dieAt);
        const std::int64_t before = checkStore(root.path());
        ProcessResult result = runChild(std::nullopt, dieAt);
        const std::int64_t written = std::atol(dieAt) - 1;
        EXPECT_EQ(lastReportedRound(result.standardOutput), written == 0 ? -1 : before + written);
        EXPECT_EQ(checkStore(root.path()), before + written);
        // The temporary file the crash left is cleared by the next open.
        for (const auto& e : fs::directory_iterator(root.path() / "Library/Kavlo/Keychains")) {
            EXPECT_EQ(e.path().filename().string(), "KavloService.sdata.keychain");
        }
    }
}

// The map command against kills at random moments in a stream of them: after the restart the
// stored mapping is the last one acknowledged, or the one under way, and always one request's
// whole mapping.
class MapCrashTest : public PersistentDataCrashTest {
protected:
    void SetUp() override {
        writeMapAccounts(root.path());
        MapWorld seed(root.path());
        ASSERT_TRUE(seed.map(0));
    }
};

TEST_F(MapCrashTest, SigkillNeverLosesAnAcknowledgedMapNorStoresHalfOfOne) {
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "random seed " << seed);
    std::uniform_int_distribution<int> delay(0, 60000);

    // Rounds as the children count them: each child goes on from the round it finds stored.
    std::int64_t previous = storedMapRound(root.path());
    ASSERT_EQ(previous, 0);
    std::int64_t changesSeen = 0;
    for (int kill = 0; kill < 40; ++kill) {
        const auto after = std::chrono::microseconds(delay(random));
        SCOPED_TRACE(testing::Message() << "kill " << kill << " after " << after.count() << " us");
        ProcessResult result = runChild(after, "", kill % 2 == 1, "PersistentDataCrash.MapChild");
        ASSERT_EQ(result.standardOutput.find("refused"), std::string::npos) << result.standardOutput;
        const std::int64_t reported = lastReportedRound(result.standardOutput, "acknowledged");
        const std::int64_t acknowledged = std::max(previous, reported);
        const std::int64_t found = storedMapRound(root.path());
        if (HasFailure()) break;
        // Every acknowledged map is on disk; the one under way may or may not have landed.
        EXPECT_TRUE(found == acknowledged % kMapRounds || found == (acknowledged + 1) % kMapRounds)
            << "the last acknowledged mapping is round " << acknowledged % kMapRounds << ", stored is round " << found;
        if (reported > previous) ++changesSeen;
        previous = found;
        if (HasFailure()) break;
    }
    EXPECT_GT(changesSeen, 0) << "no kill came after the child had started changing the mapping";
}

}  // namespace
