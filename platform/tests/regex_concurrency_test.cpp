// One compiled Regex shared by many threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/regex/Regex.h"

using namespace kavlo;

namespace {

struct Expected {
    std::string text;
    bool found;
    std::string host;
    std::string replaced;
};

TEST(RegexConcurrency, EightThreadsShareOneCompiledRule) {
    const Regex rule("^https?://([a-z0-9.-]*\\.)?(example\\.(?:com|org))(/|$)", Regex::kCaseInsensitive);
    ASSERT_TRUE(rule.isValid());
    std::vector<Expected> inputs;
    for (const char* t :
         {"http://example.com/", "https://WWW.Example.ORG/path?q=1", "http://example.net/", "ftp://example.com/",
          "https://a.b.example.com", "http://notexample.com/x", "https://ä.example.com/ü"}) {
        auto m = rule.firstMatch(t);
        inputs.push_back({t, m.has_value(), m ? m->group(2) : "", rule.replaceAll(t, "[$2]$3")});
    }
    ASSERT_TRUE(inputs[1].found);
    EXPECT_EQ(inputs[1].host, "Example.ORG");
    EXPECT_FALSE(inputs[5].found);

    constexpr int kThreads = 8, kRounds = 400;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const Expected& e = inputs[static_cast<std::size_t>(i + t) % inputs.size()];
                RegexStatus status = RegexStatus::kFailed;
                if (rule.search(e.text, &status) != e.found || status != RegexStatus::kOk) ++wrong;
                auto m = rule.firstMatch(e.text);
                if (m.has_value() != e.found || (m && m->group(2) != e.host)) ++wrong;
                if (rule.replaceAll(e.text, "[$2]$3") != e.replaced) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Limit hits from many threads are all counted and the warning still comes once.
TEST(RegexConcurrency, LimitHitsFromManyThreadsAreCountedOnce) {
    log::resetSinks();
    std::atomic<int> warnings{0};
    log::addCallbackSink([&](log::Level, const std::string& m) {
        if (m.rfind("Regex:", 0) == 0) ++warnings;
    });
    const Regex runaway("(a+)+$", Regex::kNone, Regex::Limits{2, 8 << 20});
    const std::string text = std::string(30, 'a') + "!";
    constexpr int kThreads = 8, kEach = 5;
    std::atomic<int> timedOut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                RegexStatus status = RegexStatus::kOk;
                if (!runaway.search(text, &status) && status == RegexStatus::kTimedOut) ++timedOut;
            }
        });
    for (auto& th : threads) th.join();
    log::resetSinks();
    EXPECT_EQ(timedOut.load(), kThreads * kEach);
    EXPECT_EQ(runaway.limitHits(), static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(warnings.load(), 1);
}

}  // namespace
