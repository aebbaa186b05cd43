// The store against real crashes: a child process (this test program again) writes the store in a
// loop and is killed with SIGKILL at random moments, or kills itself between a write and its
// rename; every restart must find a whole, readable store.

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

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/file/AtomicFile.h"
#include "platform/process/Process.h"
#include "service/KavloService/Base/PersistentData.h"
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

// Starts this test program again as the writer child.
std::shared_ptr<Process> startWriter(const fs::path& root, const std::string& dieBeforeRename, const ExecutorPtr& queue,
                                     std::promise<ProcessResult>& done) {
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
    options.arguments = {"--gtest_filter=PersistentDataCrash.WriterChild"};
    options.environment = environment;
    options.timeoutSeconds = 100;
    return Process::start(options, queue, [&done](ProcessResult r) { done.set_value(std::move(r)); });
}

// The last round the child reported as flushed, or -1.
std::int64_t lastReportedRound(const std::string& output) {
    std::int64_t last = -1;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("flushed ", 0) == 0) last = std::stoll(line.substr(8));
    }
    return last;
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
                           bool afterFirstWrite = false) {
        const fs::path ready = root.path() / (afterFirstWrite ? "writer-wrote" : "writer-ready");
        fs::remove(root.path() / "writer-ready");
        fs::remove(root.path() / "writer-wrote");
        std::promise<ProcessResult> done;
        auto future = done.get_future();
        auto process = startWriter(root.path(), dieBeforeRename, queue, done);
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

}  // namespace
