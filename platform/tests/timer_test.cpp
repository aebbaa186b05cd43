// DispatchTimer on the test clock (and once on the real one).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
constexpr auto kHangGuard = 60s;
constexpr double kWall0 = 1.7e9;
constexpr double kMono0 = 1000.0;

class TimerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kWall0, kMono0);
    DispatchQueuePtr queue = DispatchQueue::create("timertest");
    std::vector<double> monoFires;  // queue only
    std::vector<double> wallFires;  // queue only

    std::unique_ptr<DispatchTimer> makeTimer(std::function<void()> extra = nullptr) {
        return std::make_unique<DispatchTimer>(clock, queue, [this, extra] {
            EXPECT_TRUE(queue->isCurrent());
            monoFires.push_back(clock->monotonicNow());
            wallFires.push_back(clock->wallNow());
            if (extra) extra();
        });
    }
    std::size_t count() {
        std::size_t n = 0;
        queue->sync([&] { n = monoFires.size(); });
        return n;
    }
};

TEST_F(TimerTest, OneShotFiresOnceAtItsDeadline) {
    auto timer = makeTimer();
    timer->scheduleAfter(5);
    EXPECT_TRUE(timer->isScheduled());
    clock->advance(4);
    EXPECT_EQ(count(), 0u);
    clock->advance(1);
    EXPECT_EQ(count(), 1u);
    clock->advance(100);
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(timer->isScheduled());
    EXPECT_EQ(monoFires, std::vector<double>{kMono0 + 5});
}

TEST_F(TimerTest, RepeatingFiresEveryIntervalWithinOneAdvance) {
    auto timer = makeTimer();
    timer->scheduleRepeating(2, 0.5);
    clock->advance(7);
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(monoFires, (std::vector<double>{kMono0 + 2, kMono0 + 4, kMono0 + 6}));
    clock->advance(1);
    EXPECT_EQ(count(), 4u);
    EXPECT_TRUE(timer->isScheduled());
    timer->cancel();
    EXPECT_FALSE(timer->isScheduled());
    clock->advance(100);
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(TimerTest, RepeatingCancelledInItsHandlerDoesNotFireAgain) {
    DispatchTimer* self = nullptr;
    int runs = 0;  // queue only
    auto timer = makeTimer([&] {
        if (++runs == 2) self->cancel();
    });
    self = timer.get();
    timer->scheduleRepeating(1);
    clock->advance(10);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(TimerTest, HandlerMayRescheduleItsOwnTimer) {
    DispatchTimer* self = nullptr;
    auto timer = makeTimer([&] {
        if (monoFires.size() < 3) self->scheduleAfter(10);
    });
    self = timer.get();
    timer->scheduleRepeating(1);  // replaced from the first fire on
    clock->advance(25);
    EXPECT_EQ(monoFires, (std::vector<double>{kMono0 + 1, kMono0 + 11, kMono0 + 21}));
    EXPECT_FALSE(timer->isScheduled());
}

TEST_F(TimerTest, SchedulingAgainReplacesTheSchedule) {
    struct Case {
        const char* what;
        std::function<void(DispatchTimer&)> first;
        std::function<void(DispatchTimer&)> second;
        double fireAt;  // monotonic offset of the one fire
    } cases[] = {
        {"after, later after", [](DispatchTimer& t) { t.scheduleAfter(5); },
         [](DispatchTimer& t) { t.scheduleAfter(10); }, 10},
        {"after, sooner after", [](DispatchTimer& t) { t.scheduleAfter(10); },
         [](DispatchTimer& t) { t.scheduleAfter(3); }, 3},
        {"repeating, one-shot", [](DispatchTimer& t) { t.scheduleRepeating(1); },
         [](DispatchTimer& t) { t.scheduleAfter(4); }, 4},
        {"wall, after", [](DispatchTimer& t) { t.scheduleAtWallTime(kWall0 + 2); },
         [](DispatchTimer& t) { t.scheduleAfter(6); }, 6},
        {"after, wall", [](DispatchTimer& t) { t.scheduleAfter(2); },
         [](DispatchTimer& t) { t.scheduleAtWallTime(kWall0 + 8); }, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock = std::make_shared<ManualClock>(kWall0, kMono0);
        queue->sync([&] { monoFires.clear(); });
        auto timer = makeTimer();
        c.first(*timer);
        c.second(*timer);
        clock->advance(50);
        EXPECT_EQ(monoFires, std::vector<double>{kMono0 + c.fireAt});
    }
}

TEST_F(TimerTest, WallTimerFiresWhenTheClockReachesIt) {
    auto timer = makeTimer();
    timer->scheduleAtWallTime(kWall0 + 100);
    clock->advance(99);
    EXPECT_EQ(count(), 0u);
    clock->advance(1);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(wallFires, std::vector<double>{kWall0 + 100});
}

TEST_F(TimerTest, WallTimerFollowsClockChanges) {
    auto timer = makeTimer();
    timer->scheduleAtWallTime(kWall0 + 3600);
    clock->setWallTime(kWall0 - 7200);  // set back: the deadline is now three hours away
    clock->advance(3600);
    EXPECT_EQ(count(), 0u);
    clock->setWallTime(kWall0 + 4000);  // jump past it
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(monoFires, std::vector<double>{kMono0 + 3600});

    // A monotonic timer ignores the same jumps.
    auto mono = makeTimer();
    mono->scheduleAfter(60);
    clock->setWallTime(kWall0 + 1e6);
    EXPECT_EQ(count(), 1u);
    clock->advance(60);
    EXPECT_EQ(count(), 2u);
}

TEST_F(TimerTest, RepeatingWallTimerSkipsPeriodsMissedByAJump) {
    auto timer = makeTimer();
    timer->scheduleRepeating(10, 0, DispatchTimer::TimeBase::Wall);
    clock->setWallTime(kWall0 + 35);  // periods at +10, +20, +30 fall in the jump: one fire
    EXPECT_EQ(count(), 1u);
    clock->advance(4.5);
    EXPECT_EQ(count(), 1u);
    clock->advance(0.5);  // next period: +40
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(wallFires.back(), kWall0 + 40);
}

TEST_F(TimerTest, DestroyingTheTimerCancelsIt) {
    auto token = std::make_shared<int>(0);
    auto timer = std::make_unique<DispatchTimer>(clock, queue, [token] {});
    timer->scheduleRepeating(1);
    timer.reset();
    EXPECT_EQ(token.use_count(), 1) << "the handler's captures outlived the timer";
    clock->advance(10);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(TimerTest, DestroyedFromInsideItsOwnHandler) {
    std::unique_ptr<DispatchTimer> timer;
    int runs = 0;  // queue only
    timer = std::make_unique<DispatchTimer>(clock, queue, [&] {
        ++runs;
        timer.reset();
    });
    timer->scheduleRepeating(1);
    clock->advance(5);
    queue->sync([&] { EXPECT_EQ(runs, 1); });
    EXPECT_EQ(timer, nullptr);
}

TEST_F(TimerTest, TinyRepeatIntervalIsRaisedNotSpun) {
    auto timer = makeTimer();
    timer->scheduleRepeating(0);
    clock->advance(0.01);
    EXPECT_EQ(count(), 10u);
}

TEST(TimerSystemClock, RepeatingAndOneShotFireOnTheRealClock) {
    auto queue = DispatchQueue::create("timersys");
    std::atomic<int> fires{0};
    std::promise<void> third;
    DispatchTimer repeating(Clock::system(), queue, [&] {
        if (++fires == 3) third.set_value();
    });
    repeating.scheduleRepeating(0.005);
    ASSERT_EQ(third.get_future().wait_for(kHangGuard), std::future_status::ready);
    repeating.cancel();

    std::promise<void> once;
    DispatchTimer oneShot(Clock::system(), queue, [&] { once.set_value(); });
    oneShot.scheduleAtWallTime(Clock::system()->wallNow() + 0.05);
    ASSERT_EQ(once.get_future().wait_for(kHangGuard), std::future_status::ready);
}

}  // namespace
}  // namespace kavlo
