// Serial queues and the main loop under real threads.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/AssertOn.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainQueue.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests is a hang guard, far longer than any healthy run needs.
constexpr auto kHangGuard = 60s;

TEST(DispatchQueue, RunsTasksInPostedOrderOnItsOwnThread) {
    auto q = DispatchQueue::create("order");
    std::vector<int> seen;  // touched only on the queue
    std::atomic<bool> allOnQueue{true};
    for (int i = 0; i < 2000; ++i) {
        q->post([&, i] {
            if (!q->isCurrent()) allOnQueue = false;
            seen.push_back(i);
        });
    }
    q->sync([] {});
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_TRUE(allOnQueue);
    EXPECT_FALSE(q->isCurrent());
}

TEST(DispatchQueue, TasksFromManyThreadsEachRunOnceAndKeepPerThreadOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1250;
    auto q = DispatchQueue::create("producers");
    std::vector<int> runs(kThreads * kPerThread, 0);  // queue only
    std::vector<int> lastSeen(kThreads, -1);          // queue only
    bool ordered = true;                              // queue only
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                q->post([&, t, i] {
                    ++runs[t * kPerThread + i];
                    if (lastSeen[t] >= i) ordered = false;
                    lastSeen[t] = i;
                });
            }
        });
    }
    go = true;
    for (auto& p : producers) p.join();
    q->sync([] {});
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << "task " << i;
    EXPECT_TRUE(ordered);
}

TEST(DispatchQueue, IsCurrentOnlyOnItsOwnThread) {
    auto a = DispatchQueue::create("a");
    auto b = DispatchQueue::create("b");
    bool aOnA = false, bOnA = true, aOnB = true;
    a->sync([&] {
        aOnA = a->isCurrent();
        bOnA = b->isCurrent();
        // A sync from one queue onto another is fine.
        b->sync([&] { aOnB = a->isCurrent(); });
    });
    EXPECT_TRUE(aOnA);
    EXPECT_FALSE(bOnA);
    EXPECT_FALSE(aOnB);
}

TEST(DispatchQueue, ThreadCarriesTheQueueNameCutTo15Characters) {
    struct Case {
        const char* name;
        const char* thread;
    } cases[] = {{"short", "short"}, {"com.kavlo.ProxyConnections", "com.kavlo.Proxy"}};
    for (const auto& c : cases) {
        auto q = DispatchQueue::create(c.name);
        char buf[32] = {};
        q->sync([&] { pthread_getname_np(pthread_self(), buf, sizeof buf); });
        EXPECT_STREQ(buf, c.thread);
        EXPECT_EQ(q->name(), c.name);
    }
}

TEST(DispatchQueue, ShutdownRunsWhatIsQueuedThenDropsLaterTasks) {
    auto q = DispatchQueue::create("drain");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    q->post([released] { released.wait(); });
    for (int i = 0; i < 100; ++i) q->post([&] { ++ran; });
    std::thread stopper([&] { q->shutdown(); });
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran, 100);

    // After shutdown a posted task is let go without running, and sync returns.
    auto token = std::make_shared<int>(0);
    q->post([token, &ran] { ++ran; });
    EXPECT_EQ(token.use_count(), 1);
    bool synced = false;
    q->sync([&] { synced = true; });
    EXPECT_FALSE(synced);
    EXPECT_EQ(ran, 100);
    q->shutdown();  // twice is fine
}

TEST(DispatchQueue, LastReferenceReleasedInsideItsOwnTask) {
    auto q = DispatchQueue::create("selfrelease");
    std::weak_ptr<DispatchQueue> weak = q;
    auto holder = std::make_shared<DispatchQueuePtr>(std::move(q));
    DispatchQueue* raw = holder->get();
    std::promise<bool> after;
    std::promise<void> bothQueued;
    auto queued = bothQueued.get_future().share();
    // The queue object is destroyed here, on its thread, once both tasks are queued.
    raw->post([holder, queued] {
        queued.wait();
        holder->reset();
    });
    // Queued before the destruction, so the draining thread still runs it.
    raw->post([&after, weak] { after.set_value(weak.expired()); });
    bothQueued.set_value();
    holder.reset();
    auto done = after.get_future();
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(DispatchQueue, DestroyedFromAnotherThreadWhileBusy) {
    std::atomic<int> ran{0};
    {
        auto q = DispatchQueue::create("busy");
        for (int i = 0; i < 1000; ++i) q->post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 1000);
}

TEST(DispatchQueue, PostAfterRunsOnTheQueueAndDoesNotKeepItAlive) {
    auto q = DispatchQueue::create("later");
    std::promise<bool> fired;
    q->postAfter(5ms, [&] { fired.set_value(q->isCurrent()); });
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(f.get());

    auto gone = DispatchQueue::create("gone");
    std::weak_ptr<DispatchQueue> weak = gone;
    gone->postAfter(std::chrono::hours(1), [] {});
    gone.reset();
    EXPECT_TRUE(weak.expired());
}

using DispatchQueueDeathTest = ::testing::Test;

TEST(DispatchQueueDeathTest, SyncOntoItsOwnQueueAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto q = DispatchQueue::create("self");
            q->sync([&] { q->sync([] {}); });
        },
        "would deadlock");
}

TEST(DispatchQueueDeathTest, ThrowingTaskAbortsInDebug) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds log and go on";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto q = DispatchQueue::create("thrower");
            q->sync([] { throw std::runtime_error("boom"); });
        },
        "threw: boom");
}

// The affinity check passes on the queue and, in Debug builds, aborts elsewhere naming the
// function and the queue it expected.
TEST(DispatchQueueDeathTest, AffinityCheckAbortsOffItsQueue) {
    auto q = DispatchQueue::create("owner");
    bool ran = false;
    q->sync([&] {
        KAVLO_ASSERT_ON(q);
        ran = true;
    });
    EXPECT_TRUE(ran);
#ifdef NDEBUG
    GTEST_SKIP() << "release builds compile the check away";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto other = DispatchQueue::create("other");
            other->sync([&] { KAVLO_ASSERT_ON(q); });
        },
        "TestBody.* must run on q");
    const ExecutorPtr none;
    EXPECT_DEATH(KAVLO_ASSERT_ON(none), "must run on none");
}

TEST(MainQueue, RunsTasksFromOtherThreadsUntilStopped) {
    MainQueue main;
    std::vector<int> seen;  // main loop only
    bool current = false;
    main.post([&] { seen.push_back(0); });  // before run(): kept
    std::thread other([&] {
        for (int i = 1; i <= 100; ++i) main.post([&, i] { seen.push_back(i); });
        main.post([&] {
            current = main.isCurrent();
            main.stop();
        });
        main.post([&] { seen.push_back(-1); });  // after the stop: left for the next run
    });
    main.run();
    other.join();
    ASSERT_EQ(seen.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(current);
    EXPECT_FALSE(main.isCurrent());

    main.post([&] { main.stop(); });
    main.run();
    EXPECT_EQ(seen.back(), -1);
}

TEST(MainQueue, StopFromAnotherThreadWakesAnIdleLoop) {
    auto main = std::make_shared<MainQueue>();
    std::promise<void> running;
    std::thread loop([&] {
        main->post([&] { running.set_value(); });
        main->run();
    });
    running.get_future().wait();
    main->stop();
    loop.join();
    SUCCEED();
}

TEST(MainQueue, StopBeforeRunEndsTheNextRunAtOnce) {
    MainQueue main;
    bool ran = false;
    main.stop();
    main.post([&] { ran = true; });
    main.run();
    EXPECT_FALSE(ran);
    main.post([&] { main.stop(); });
    main.run();
    EXPECT_TRUE(ran);
}

TEST(MainQueue, NestedRunIsRefusedAndPostAfterArrives) {
    MainQueue main;
    bool nestedReturned = false;
    main.post([&] {
        main.run();  // refused, returns at once
        nestedReturned = true;
    });
    main.postAfter(5ms, [&] { main.stop(); });
    main.run();
    EXPECT_TRUE(nestedReturned);
}

TEST(MainQueue, SharedIsOneObject) { EXPECT_EQ(MainQueue::shared(), MainQueue::shared()); }

}  // namespace
}  // namespace kavlo
