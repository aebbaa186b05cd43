// The store's writes from many threads at once, as the account, the device record and the
// scheduler make them: lazy and durable updates racing the scheduler's runs. No change may be
// marked written before it is, and a durable update is on disk when its completion runs.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/KavloService/Base/PersistentData.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;

namespace {

constexpr int kWriters = 4;
constexpr int kChanges = 60;

PersistentDataOptions optionsUnder(const test::TempRoot& root) {
    PersistentDataOptions o;
    o.appName = "KavloService";
    o.filePath = root.under("/Library/Kavlo/Service/kavlo_service.data").string();
    o.keychainDirectory = root.under("/Library/Kavlo/Keychains").string();
    o.keychainPassword = "tqz5w8rhe";
    o.clock = std::make_shared<ManualClock>(1700000000.0);
    o.keyDerivationRounds = 2000;
    return o;
}

std::optional<std::int64_t> storedChange(const test::TempRoot& root, const std::string& key) {
    PersistentData store(optionsUnder(root));
    auto d = store.secureDictionaryForKey(key);
    if (!d) return std::nullopt;
    return Value(*d).integerFor("n");
}

TEST(PersistentDataConcurrency, RacingWritesAndRunsLoseNothingAndDurableMeansOnDisk) {
    test::TempRoot root;
    auto store = std::make_shared<PersistentData>(optionsUnder(root));
    std::atomic<bool> done{false};
    // The scheduler's part: runs and plans as fast as they come.
    std::thread runs([&] {
        while (!done.load()) {
            store->sync();
            (void)store->nextSyncInterval();
        }
    });
    std::vector<std::thread> writers;
    std::vector<std::string> failures(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string key = "K" + std::to_string(w);
            for (std::int64_t n = 1; n <= kChanges; ++n) {
                const Dictionary change{{"n", Value(n)}, {"writer", Value(key)}};
                if (n % 10 != 0) {
                    store->updateSecureDictionary(change, key);
                    continue;
                }
                // Checked in the completion itself, on the store's queue: no write of the
                // store is under way there, so opening the file a second time is safe. Only
                // this thread changes its key: whatever was written since holds n too.
                std::promise<std::string> checked;
                auto answered = checked.get_future();
                store->updateSecureDictionary(change, key, [&](const OptError& error) {
                    if (error) return checked.set_value("durable write failed: " + error->localizedDescription());
                    if (storedChange(root, key) != n) {
                        return checked.set_value(key + " was acknowledged as written but is not on disk at " +
                                                 std::to_string(n));
                    }
                    checked.set_value("");
                });
                failures[w] = answered.get();
                if (!failures[w].empty()) return;
            }
            // A last lazy change, for the runs to write.
            store->updateSecureDictionary(Dictionary{{"n", Value(kChanges + 1)}, {"writer", Value(key)}}, key);
        });
    }
    for (auto& t : writers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // Every change is counted as written by a run or a durable write by now, or the flush below
    // writes it; none may be taken for written without being so.
    done = true;
    runs.join();
    store->flush();
    for (int w = 0; w < kWriters; ++w) {
        std::string key = "K";
        key += std::to_string(w);
        EXPECT_EQ(storedChange(root, key), kChanges + 1) << key;
    }
}

}  // namespace
