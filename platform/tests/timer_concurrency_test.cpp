// Timers cancelled, rescheduled and destroyed from other threads while they fire.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangGuard = 60s;

TEST(TimerConcurrency, CancelFromAnotherThreadStopsARepeatingTimer) {
    auto queue = DispatchQueue::create("cancelrace");
    std::atomic<int> fires{0};
    std::promise<void> some;
    DispatchTimer timer(Clock::system(), queue, [&] {
        if (++fires == 5) some.set_value();
    });
    timer.scheduleRepeating(0.001);
    ASSERT_EQ(some.get_future().wait_for(kHangGuard), std::future_status::ready);
    timer.cancel();
    queue->sync([] {});  // a run that had started before cancel() returned is done now
    int atCancel = fires;

    // Wait past several periods by the clock itself, then make sure nothing more ran.
    std::promise<void> later;
    Clock::system()->callAfter(0.02, queue, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(kHangGuard), std::future_status::ready);
    queue->sync([] {});
    EXPECT_EQ(fires, atCancel);
}

TEST(TimerConcurrency, DestructionWaitsForAHandlerRunningElsewhere) {
    auto queue = DispatchQueue::create("destroywait");
    auto clock = std::make_shared<ManualClock>();
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> handlerDone{false};
    auto timer = std::make_unique<DispatchTimer>(clock, queue, [&] {
        started.set_value();
        released.wait();
        handlerDone = true;
    });
    timer->scheduleAfter(1);
    std::thread advancer([&] { clock->advance(1); });
    started.get_future().wait();

    std::atomic<bool> doneWhenDestroyed{false};
    std::thread destroyer([&] {
        timer.reset();
        doneWhenDestroyed = handlerDone.load();
    });
    // Give the destroyer time to reach the destructor; the result does not depend on it.
    std::this_thread::sleep_for(20ms);
    release.set_value();
    destroyer.join();
    advancer.join();
    EXPECT_TRUE(doneWhenDestroyed);
}

TEST(TimerConcurrency, ManyThreadsScheduleAndCancelWhileTheClockAdvances) {
    constexpr int kThreads = 4, kEach = 500;
    auto clock = std::make_shared<ManualClock>();
    std::vector<DispatchQueuePtr> queues;
    for (int i = 0; i < 4; ++i) queues.push_back(DispatchQueue::create("mc" + std::to_string(i)));
    std::vector<std::atomic<int>> runs(kThreads * kEach);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int id = t * kEach + i;
                auto h = clock->callAfter(1 + i % 7, queues[(t + i) % 4], [&runs, id] { ++runs[id]; });
                // Odd ones are cancelled, which may come after the advancing thread fired them.
                if (i % 2) h->cancel();
            }
        });
    }
    std::thread advancer([&] {
        while (!stop) clock->advance(0.5);
    });
    for (auto& w : workers) w.join();
    stop = true;
    advancer.join();
    clock->advance(10);  // everything scheduled is due by now
    for (auto& q : queues) q->sync([] {});
    for (int id = 0; id < kThreads * kEach; ++id) {
        if (id % 2) ASSERT_LE(runs[id], 1) << id;
        else ASSERT_EQ(runs[id], 1) << id;
    }
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST(TimerConcurrency, TimersOnTheSystemClockFromManyThreads) {
    constexpr int kThreads = 6, kEach = 100;
    auto queue = DispatchQueue::create("sysmany");
    std::vector<std::atomic<int>> runs(kThreads * kEach);
    auto token = std::make_shared<int>(0);  // captured by the cancelled ones only
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int id = t * kEach + i;
                if (i % 4 == 0) {
                    // Far enough out that the cancel always comes first.
                    Clock::system()->callAfter(600, queue, [&runs, id, token] { ++runs[id]; })->cancel();
                } else {
                    Clock::system()->callAfter(0.001 * (i % 10), queue, [&runs, id] { ++runs[id]; });
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(token.use_count(), 1) << "a cancelled timer kept its task";
    std::promise<void> last;
    Clock::system()->callAfter(0.05, queue, [&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(kHangGuard), std::future_status::ready);
    queue->sync([] {});
    for (int id = 0; id < kThreads * kEach; ++id) ASSERT_EQ(runs[id], id % kEach % 4 == 0 ? 0 : 1) << id;
}

}  // namespace
}  // namespace kavlo
