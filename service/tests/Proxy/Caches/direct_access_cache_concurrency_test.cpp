#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/HTTPMessage.h"
#include "common/URL.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "tests/doubles/ManualClock.h"

using namespace kavlo;

namespace {

HTTPMessage requestFor(const std::string& url) {
    std::optional<URL> parsed = URL::parse(url);
    EXPECT_TRUE(parsed) << url;
    return HTTPMessage::initRequestWithMethod("GET", *parsed, "HTTP/1.1");
}

HTTPMessage answer(const std::string& accessRedirect) {
    HTTPMessage m = HTTPMessage::initResponseWithStatusCode(302, "Found", "HTTP/1.1");
    EXPECT_TRUE(m.setHeaderField("Kavlo-Access-Redirect", accessRedirect));
    return m;
}

}  // namespace

// Many connections look up one rule and one allowed name while the same rule is stored again
// (its compiled pattern replaced under the readers), other rules come and go, another
// profile's names are replaced and removed, the clock moves and purges run. The stable rule and
// name must answer true every time.
TEST(DirectAccessCacheConcurrencyTest, LookupsOfOneRuleWhileEverythingAroundItChanges) {
    auto clock = std::make_shared<ManualClock>();
    KavloDirectAccessCache cache(clock);
    const std::string stableUrl = "http://www.example.com/app?x=1";
    cache.cacheRequest(requestFor(stableUrl), answer("max-age=100000000"));
    cache.cacheAllowedSNIDomainList({"example.com", "*.example.net"}, "stable");

    constexpr int kReaders = 4;
    constexpr int kLookups = 3000;
    constexpr int kChanges = 400;
    std::atomic<int> misses{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            const HTTPMessage request = requestFor(stableUrl + "&reader=" + std::to_string(r));
            for (int i = 0; i < kLookups; ++i) {
                if (!cache.isCachedRequest(request)) misses.fetch_add(1);
                if (!cache.isDirectAccessSNI("img.example.net", "stable")) misses.fetch_add(1);
                if (!cache.isDirectAccessSNI("www.example.com", "stable")) misses.fetch_add(1);
                // Answers for what churns are not fixed; they must only be given safely.
                cache.isDirectAccessSNI("a.churn.example.com", "churn");
                cache.isCachedRequest(requestFor("http://www.example.com/short" + std::to_string(i % 7)));
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kChanges; ++i) {
            cache.cacheRequest(requestFor(stableUrl), answer("max-age=100000000"));
            cache.cacheRequest(requestFor("http://www.example.com/short" + std::to_string(i % 7)),
                               answer("max-age=2, match=short" + std::to_string(i % 7)));
            cache.cacheAllowedSNIDomainList(
                {"churn.example.com", std::string("x").append(std::to_string(i)).append(".example.org")}, "churn");
            if (i % 3 == 0) cache.removeSNICacheForProfileID("churn");
        }
        writing = false;
    });
    threads.emplace_back([&] {
        while (writing) {
            clock->advance(1);
            cache.sync();
            cache.nextSyncInterval();
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(misses.load(), 0);
    EXPECT_TRUE(cache.isCachedRequest(requestFor(stableUrl)));
    EXPECT_EQ(cache.directAccessRules("example.com").front().regex, stableUrl);
}

// Look-ups of one pathological pattern from many threads: each stops at its limit and none is
// lost from the count.
TEST(DirectAccessCacheConcurrencyTest, LimitHitsOfOnePatternAreAllCounted) {
    auto clock = std::make_shared<ManualClock>();
    KavloDirectAccessCache cache(clock, Regex::Limits{5, 8 << 20});
    cache.cacheRequest(requestFor("http://www.example.com/"), answer("match=(a+)+$"));
    const std::string url = "http://www.example.com/" + std::string(40, 'a') + "!";

    constexpr int kThreads = 4;
    constexpr int kLookups = 5;
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            const HTTPMessage request = requestFor(url);
            for (int i = 0; i < kLookups; ++i) {
                if (cache.isCachedRequest(request)) found.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(found.load(), 0);
    EXPECT_EQ(cache.patternLimitHits(), static_cast<std::uint64_t>(kThreads * kLookups));
}
