// The pool of keys made ahead: every key goes out once, the stock refills in the background
// and stays within its bound (also once deepened), callers beyond the stock make their own,
// and the workers run below their creator's priority.

#include "service/KavloService/Proxy/TLS/KeyPool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"

namespace kavlo {
namespace {

// Small keys: the pool does not care what it stocks, and the test stays quick.
tls::PrivateKey smallKey() { return tls::PrivateKey::generateRsa(1024); }

TEST(KeyPool, EveryKeyGoesOutOnceAndTheStockRefills) {
    std::atomic<int> made{0};
    KeyPool pool(
        [&] {
            ++made;
            return smallKey();
        },
        3, 4);
    ASSERT_TRUE(test::eventually([&] { return pool.stocked() == 4; }));
    EXPECT_EQ(made.load(), 4) << "no more than the stock is made ahead";

    // More callers at once than the stock holds: each gets a key of its own.
    std::vector<std::string> pems(12);
    std::vector<std::thread> takers;
    for (std::size_t i = 0; i < pems.size(); ++i) {
        takers.emplace_back([&, i] {
            tls::PrivateKey key = pool.take();
            if (key) pems[i] = key.pem();
        });
    }
    for (std::thread& t : takers) t.join();
    std::set<std::string> distinct(pems.begin(), pems.end());
    EXPECT_EQ(distinct.size(), pems.size());
    EXPECT_EQ(distinct.count(""), 0u);
    ASSERT_TRUE(test::eventually([&] { return pool.stocked() == 4; }));
    EXPECT_EQ(made.load(), 16);
}

// Every key made stays in the stock until taken, so the count made equals the stock's bound
// exactly once it is full: a pool making past its bound would show more.
TEST(KeyPool, ADeepenedStockFillsToItsNewBoundAfterEveryDrain) {
    std::atomic<int> made{0}, inside{0}, mostInside{0};
    KeyPool pool(
        [&] {
            const int now = ++inside;
            int most = mostInside;
            while (now > most && !mostInside.compare_exchange_weak(most, now)) {}
            ++made;
            tls::PrivateKey key = smallKey();
            --inside;
            return key;
        },
        3, 2);
    ASSERT_TRUE(test::eventually([&] { return pool.stocked() == 2; }));
    EXPECT_EQ(made.load(), 2);
    pool.raiseStock(1);  // a smaller bound changes nothing
    pool.raiseStock(6);
    ASSERT_TRUE(test::eventually([&] { return pool.stocked() == 6; }));
    EXPECT_EQ(made.load(), 6);

    std::set<std::string> taken;
    for (int i = 0; i < 6; ++i) taken.insert(pool.take().pem());
    EXPECT_EQ(taken.size(), 6u);
    ASSERT_TRUE(test::eventually([&] { return pool.stocked() == 6; }));
    EXPECT_EQ(made.load(), 12);
    EXPECT_LE(mostInside.load(), 3) << "no more keys made at once than there are workers";
}

// Keys for the stock are made below the creator's priority; a caller finding the stock empty
// makes its own key on its own thread rather than waiting for a worker.
TEST(KeyPool, WorkersRunBelowTheCallersAndAnEmptyStockIsMadeUpByTheCaller) {
    struct Call {
        std::thread::id thread;
        int nice = 0;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    auto source = [&] {
        std::lock_guard lock(mutex);
        calls.push_back({std::this_thread::get_id(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))});
        return smallKey();
    };
    auto recorded = [&] {
        std::lock_guard lock(mutex);
        return calls;
    };
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));

    {
        KeyPool ahead(source, 1, 1);
        ASSERT_TRUE(test::eventually([&] { return ahead.stocked() == 1; }));
        const auto made = recorded();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_NE(made[0].thread, std::this_thread::get_id());
        EXPECT_EQ(made[0].nice, std::min(nice + KeyPool::kBackgroundNice, 19));
    }

    calls.clear();
    KeyPool none(source, 2, 0);
    EXPECT_TRUE(none.take());
    const auto made = recorded();
    ASSERT_EQ(made.size(), 1u) << "no worker makes keys for an empty stock";
    EXPECT_EQ(made[0].thread, std::this_thread::get_id());
    EXPECT_EQ(made[0].nice, nice);
    EXPECT_EQ(none.stocked(), 0u);
}

TEST(KeyPool, AFailingSourceGivesEmptyKeysWithoutSpinning) {
    std::atomic<int> calls{0};
    KeyPool pool(
        [&] {
            ++calls;
            return tls::PrivateKey();
        },
        2, 4);
    EXPECT_FALSE(pool.take());
    EXPECT_FALSE(pool.take());
    const int after = calls.load();
    EXPECT_LE(after, 4) << "workers stop making keys that fail while nobody waits";
}

}  // namespace
}  // namespace kavlo
