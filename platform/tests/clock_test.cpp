// The test clock's firing rules and the system clock's timers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangGuard = 60s;

// Runs each task as it is posted, on the poster's thread.
class InlineExecutor : public Executor {
public:
    void post(Task task) override { task(); }
    void postAfter(std::chrono::nanoseconds, Task task) override { task(); }
    bool isCurrent() const override { return false; }
};

TEST(AbsoluteTime, ConvertsAtTheReferenceDate) {
    EXPECT_EQ(absoluteFromUnix(978307200.0), 0.0);
    EXPECT_EQ(unixFromAbsolute(0.0), 978307200.0);
    EXPECT_EQ(unixFromAbsolute(absoluteFromUnix(1.7e9)), 1.7e9);
    ManualClock clock(978307200.0 + 3600);
    EXPECT_EQ(clock.absoluteNow(), 3600.0);
}

class ManualClockTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1.7e9, 1000.0);
    DispatchQueuePtr queue = DispatchQueue::create("manualclock");
    std::vector<std::string> fired;  // appended on the queue only

    TimerHandlePtr after(double s, std::string name) {
        return clock->callAfter(s, queue, [this, name] { fired.push_back(name); });
    }
    TimerHandlePtr at(double wall, std::string name) {
        return clock->callAtWallTime(wall, queue, [this, name] { fired.push_back(name); });
    }
    // What has fired so far. advance() waits for the callbacks it posted, so no sync is needed
    // to see them; reading on the queue keeps the access on one thread.
    std::vector<std::string> seen() {
        std::vector<std::string> copy;
        queue->sync([&] { copy = fired; });
        return copy;
    }
};

TEST_F(ManualClockTest, FiresInDeadlineOrderWithTiesInSchedulingOrder) {
    after(3, "mono3");
    at(1.7e9 + 2, "wall2");
    after(2, "mono2");
    at(1.7e9 + 3, "wall3");
    after(1, "mono1");
    clock->advance(10);
    EXPECT_EQ(seen(), (std::vector<std::string>{"mono1", "wall2", "mono2", "mono3", "wall3"}));
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_EQ(clock->monotonicNow(), 1010.0);
    EXPECT_EQ(clock->wallNow(), 1.7e9 + 10);
}

TEST_F(ManualClockTest, FiresExactlyAtTheDeadlineNotBefore) {
    struct Case {
        double deadline;
        double firstAdvance;
        bool firedAfterFirst;
    } cases[] = {
        {5, 4.999, false}, {5, 5, true},
        {0.1, 0.1, true},  {0, 0, true},  // due at once: the next advance, even by nothing, fires it
        {-3, 0, true},                    // a negative delay counts as none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deadline);
        auto clk = std::make_shared<ManualClock>();
        std::atomic<int> count{0};
        clk->callAfter(c.deadline, queue, [&] { ++count; });
        EXPECT_EQ(count, 0) << "fired before any advance";
        clk->advance(c.firstAdvance);
        EXPECT_EQ(count, c.firedAfterFirst ? 1 : 0);
        clk->advance(10);
        EXPECT_EQ(count, 1);
    }
}

TEST_F(ManualClockTest, DecimalStepsReachTheirDeadline) {
    for (int i = 0; i < 10; ++i) clock->advance(0.1);
    std::atomic<int> count{0};
    clock->callAfter(0.3, queue, [&] { ++count; });
    for (int i = 0; i < 3; ++i) clock->advance(0.1);
    EXPECT_EQ(count, 1);
}

TEST_F(ManualClockTest, CallbackScheduledByACallbackFiresInTheSameAdvance) {
    // Each callback reads the clock at its own deadline and schedules the next one.
    for (bool inlineExecutor : {false, true}) {
        SCOPED_TRACE(inlineExecutor);
        auto clk = std::make_shared<ManualClock>(1.7e9, 1000.0);
        ExecutorPtr executor = inlineExecutor ? ExecutorPtr(std::make_shared<InlineExecutor>()) : ExecutorPtr(queue);
        std::vector<double> times;
        std::function<void()> step = [&] {
            times.push_back(clk->monotonicNow());
            if (times.size() < 10) clk->callAfter(1, executor, step);
        };
        clk->callAfter(1, executor, step);
        clk->advance(3.5);
        EXPECT_EQ(times, (std::vector<double>{1001, 1002, 1003}));
        EXPECT_EQ(clk->monotonicNow(), 1003.5);
        EXPECT_EQ(clk->pendingCount(), 1u);
    }
}

TEST_F(ManualClockTest, WallCallbackSeesItsDeadlineAsWallTime) {
    double wallSeen = 0, monoSeen = 0;
    clock->callAtWallTime(1.7e9 + 7, queue, [&] {
        wallSeen = clock->wallNow();
        monoSeen = clock->monotonicNow();
    });
    clock->advance(20);
    queue->sync([] {});
    EXPECT_EQ(wallSeen, 1.7e9 + 7);
    EXPECT_EQ(monoSeen, 1007.0);
}

TEST_F(ManualClockTest, SettingTheWallClockFiresOnlyWallTimersNowDue) {
    at(1.7e9 + 100, "wall100");
    at(1.7e9 + 50, "wall50");
    at(1.7e9 + 500, "wall500");
    after(60, "mono60");
    clock->setWallTime(1.7e9 + 120);
    EXPECT_EQ(seen(), (std::vector<std::string>{"wall50", "wall100"}));
    EXPECT_EQ(clock->monotonicNow(), 1000.0);
    EXPECT_EQ(clock->wallNow(), 1.7e9 + 120);

    // Back in time: nothing fires; the remaining wall timer is now further away.
    clock->setWallTime(1.7e9);
    EXPECT_EQ(seen().size(), 2u);
    clock->advance(60);
    EXPECT_EQ(seen().back(), "mono60");
    clock->advance(439);
    EXPECT_EQ(seen().size(), 3u);
    clock->advance(1);
    EXPECT_EQ(seen().back(), "wall500");
}

TEST_F(ManualClockTest, CancelledCallbacksNeverFire) {
    auto a = after(1, "a");
    auto b = after(2, "b");
    auto c = at(1.7e9 + 3, "c");
    EXPECT_EQ(clock->pendingCount(), 3u);
    b->cancel();
    c->cancel();
    c->cancel();
    EXPECT_EQ(clock->pendingCount(), 1u);
    clock->advance(5);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a"}));
    a->cancel();  // after it fired: nothing happens
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(ManualClockTest, CancelReleasesTheTaskAndWorksAfterTheClockIsGone) {
    auto token = std::make_shared<int>(0);
    auto handle = clock->callAfter(5, queue, [token] {});
    EXPECT_EQ(token.use_count(), 2);
    handle->cancel();
    EXPECT_EQ(token.use_count(), 1);

    auto late = clock->callAfter(5, queue, [] {});
    clock.reset();
    late->cancel();
    SUCCEED();
}

TEST_F(ManualClockTest, CallbackCancelsAnotherDueInTheSameAdvance) {
    TimerHandlePtr second;
    clock->callAfter(1, queue, [&] {
        fired.push_back("first");
        second->cancel();
    });
    second = after(2, "second");
    clock->advance(5);
    EXPECT_EQ(seen(), (std::vector<std::string>{"first"}));
}

TEST_F(ManualClockTest, AdvanceFromTheCallbacksOwnQueueDoesNotWaitForIt) {
    std::atomic<int> count{0};
    clock->callAfter(1, queue, [&] { ++count; });
    // Waiting here for a callback that can only run after this task would never end.
    queue->sync([&] {
        clock->advance(2);
        EXPECT_EQ(count, 0);
    });
    queue->sync([] {});
    EXPECT_EQ(count, 1);
}

TEST_F(ManualClockTest, AnExecutorThatDropsTheCallbackDoesNotHangAdvance) {
    auto stopped = DispatchQueue::create("stopped");
    stopped->shutdown();
    bool ran = false;
    clock->callAfter(1, stopped, [&] { ran = true; });
    clock->advance(2);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(ManualClockTest, RefusesATimerWithoutExecutor) {
    auto handle = clock->callAfter(1, nullptr, [] {});
    ASSERT_NE(handle, nullptr);
    handle->cancel();
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST(SystemClock, ReadsTheRealClocks) {
    auto clock = Clock::system();
    EXPECT_EQ(clock, Clock::system());
    // Compared with the precise real-time clock: time() reads the coarse one, which can still show the last
    // second a few milliseconds after it has turned.
    auto unixNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    double before = unixNow();
    double wall = clock->wallNow();
    EXPECT_GE(wall, before - 1);
    EXPECT_LE(wall, unixNow() + 1);
    double m1 = clock->monotonicNow();
    double m2 = clock->monotonicNow();
    EXPECT_LE(m1, m2);
}

TEST(SystemClock, MonotonicAndWallTimersFireOnTheirExecutor) {
    auto clock = Clock::system();
    auto queue = DispatchQueue::create("sysclock");
    std::promise<bool> mono, wall, past;
    clock->callAfter(0.02, queue, [&] { mono.set_value(queue->isCurrent()); });
    clock->callAtWallTime(clock->wallNow() + 0.05, queue, [&] { wall.set_value(queue->isCurrent()); });
    clock->callAtWallTime(clock->wallNow() - 3600, queue, [&] { past.set_value(queue->isCurrent()); });
    for (auto* p : {&mono, &wall, &past}) {
        auto f = p->get_future();
        ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
}

TEST(SystemClock, FiresInDeadlineOrderAndSkipsCancelled) {
    // Absolute wall deadlines, so the expected order does not depend on how long scheduling takes.
    auto clock = Clock::system();
    double base = clock->wallNow() + 0.02;
    auto queue = DispatchQueue::create("sysorder");
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> ms(1, 40);
    std::vector<int> order;  // queue only
    std::vector<std::pair<int, int>> expected;
    std::vector<TimerHandlePtr> handles;
    for (int i = 0; i < 200; ++i) {
        int d = ms(rng);
        handles.push_back(clock->callAtWallTime(base + d / 1000.0, queue, [&order, i] { order.push_back(i); }));
        expected.emplace_back(d, i);
    }
    // Every third one is cancelled before it can fire.
    for (int i = 0; i < 200; i += 3) handles[i]->cancel();
    std::promise<void> last;
    clock->callAtWallTime(base + 0.1, queue, [&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(kHangGuard), std::future_status::ready);

    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> want;
    for (const auto& e : expected)
        if (e.second % 3 != 0) want.push_back(e.second);
    queue->sync([&] { EXPECT_EQ(order, want); });
}

TEST(SystemClock, CancelFromInsideTheCallbackAndAfterItFired) {
    auto clock = Clock::system();
    auto queue = DispatchQueue::create("syscancel");
    std::promise<void> done;
    TimerHandlePtr handle;
    std::mutex m;
    {
        std::lock_guard lock(m);
        handle = clock->callAfter(0.005, queue, [&] {
            std::lock_guard lock2(m);
            handle->cancel();
            done.set_value();
        });
    }
    ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
    queue->sync([&] { handle->cancel(); });
}

}  // namespace
}  // namespace kavlo
