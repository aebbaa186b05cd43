// Many threads posting while observers come and go, on a real bus: every post reaches the
// observers that stayed, over the bus exactly once and in-process exactly once, and a removed
// observer is never called once its removal returned and its queue drained.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "tests/support/Eventually.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

using Center = DistributedNotificationCenter;
using namespace std::chrono_literals;
using test::eventually;

TEST(NotificationConcurrency, PostsRaceWithObserversAddedAndRemovedOnOtherThreads) {
    const std::string bus = test::privateBusAddress();
    if (bus.empty()) KAVLO_SKIP_MISSING() << "no private bus in this run";
    const std::string name = "com.kavlo.test.race.p" + std::to_string(::getpid());
    constexpr int kPosters = 4;
    constexpr int kPostsEach = 250;
    constexpr int kTotal = kPosters * kPostsEach;

    auto stableQueue = DispatchQueue::create("race-stable");
    auto churnQueue = DispatchQueue::create("race-churn");
    std::atomic<int> local{0};
    std::atomic<int> remote{0};
    struct Churned {
        std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
        int callsWhenRemoved = 0;
        bool selfRemoving = false;
    };
    std::vector<Churned> churned;
    std::atomic<bool> postersDone{false};
    {
        Center poster(bus);
        Center receiver(bus);
        ASSERT_TRUE(poster.isConnected());
        ASSERT_TRUE(receiver.isConnected());
        poster.addObserver(name, stableQueue, [&](const Notification&) { ++local; });
        receiver.addObserver(name, stableQueue, [&](const Notification&) { ++remote; });

        std::thread churn([&] {
            while (!postersDone.load()) {
                Churned plain;
                auto calls = plain.calls;
                auto token = poster.addObserver(name, churnQueue, [calls](const Notification&) { ++*calls; });
                std::this_thread::yield();
                poster.removeObserver(token);
                churnQueue->sync([] {});
                plain.callsWhenRemoved = calls->load();
                churned.push_back(plain);

                Churned self;
                self.selfRemoving = true;
                auto selfCalls = self.calls;
                // The handler may run before addObserver returns, so it waits for the token.
                auto tokenPromise = std::make_shared<std::promise<Center::Token>>();
                auto selfToken = tokenPromise->get_future().share();
                tokenPromise->set_value(
                    poster.addObserver(name, churnQueue, [&poster, selfCalls, selfToken](const Notification&) {
                        ++*selfCalls;
                        poster.removeObserver(selfToken.get());
                    }));
                churned.push_back(self);
            }
        });

        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < kPostsEach; ++i) poster.post(name, std::to_string(p), dict({{"i", i}}));
            });
        for (auto& t : posters) t.join();
        postersDone = true;
        churn.join();

        EXPECT_TRUE(eventually([&] { return remote.load() >= kTotal; }, 60s)) << remote.load() << " of " << kTotal;
        stableQueue->sync([] {});
        churnQueue->sync([] {});
    }
    stableQueue->sync([] {});
    churnQueue->sync([] {});

    EXPECT_EQ(local.load(), kTotal) << "each post once in-process, its echo dropped";
    EXPECT_EQ(remote.load(), kTotal) << "each post once over the bus";
    ASSERT_FALSE(churned.empty());
    for (const auto& c : churned) {
        if (c.selfRemoving) EXPECT_LE(c.calls->load(), 1) << "a self-removing observer ran again";
        else EXPECT_EQ(c.calls->load(), c.callsWhenRemoved) << "called after its removal returned";
    }
}

}  // namespace
}  // namespace kavlo
