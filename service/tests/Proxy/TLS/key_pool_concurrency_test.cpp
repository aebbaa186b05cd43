// The pool of keys made ahead: every key goes out once, the stock refills in the background
// and stays within its bound, callers beyond the stock get keys as the workers finish them.

#include "service/KavloService/Proxy/TLS/KeyPool.h"

#include <gtest/gtest.h>

#include <atomic>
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
