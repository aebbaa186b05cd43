// The clock a test moves forward in a whole program: timers follow the offset, over a manual
// underlying clock (to see exactly what is due when) and over the real one (as the service runs it).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/OffsetClock.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;

class OffsetClockTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> base = std::make_shared<ManualClock>(1.7e9, 1000.0);
    std::shared_ptr<OffsetClock> clock = std::make_shared<OffsetClock>(base);
    DispatchQueuePtr queue = DispatchQueue::create("offsetclock");
    std::vector<std::string> fired;  // appended on the queue only

    TimerHandlePtr after(double s, std::string name) {
        return clock->callAfter(s, queue, [this, name] { fired.push_back(name); });
    }
    TimerHandlePtr at(double wall, std::string name) {
        return clock->callAtWallTime(wall, queue, [this, name] { fired.push_back(name); });
    }
    // Lets the underlying clock fire what is due at its own time, and reads what fired.
    std::vector<std::string> seen() {
        base->advance(0);
        std::vector<std::string> copy;
        queue->sync([&] { copy = fired; });
        return copy;
    }
};

TEST_F(OffsetClockTest, TimeIsTheUnderlyingClocksPlusEveryStep) {
    EXPECT_EQ(clock->wallNow(), 1.7e9);
    EXPECT_EQ(clock->monotonicNow(), 1000.0);
    clock->advance(60);
    base->advance(5);
    clock->advance(0.5);
    EXPECT_EQ(clock->offset(), 60.5);
    EXPECT_EQ(clock->wallNow(), 1.7e9 + 65.5);
    EXPECT_EQ(clock->monotonicNow(), 1065.5);
    EXPECT_EQ(base->monotonicNow(), 1005.0) << "a step moved the underlying clock";
}

// A step fires what it made due, in deadline order across both kinds (ties in scheduling order),
// and leaves the rest waiting for what is left of their time.
TEST_F(OffsetClockTest, AStepFiresWhatItMadeDueInDeadlineOrder) {
    after(120, "mono120");
    at(1.7e9 + 30, "wall30");
    after(30, "mono30");
    after(60, "mono60");
    at(1.7e9 + 90, "wall90");
    after(61, "mono61");
    clock->advance(60);
    EXPECT_EQ(seen(), (std::vector<std::string>{"wall30", "mono30", "mono60"}));
    EXPECT_EQ(clock->pendingCount(), 3u);
    // What is left runs on the underlying clock's time as well as on further steps.
    base->advance(1);
    EXPECT_EQ(seen(), (std::vector<std::string>{"wall30", "mono30", "mono60", "mono61"}));
    clock->advance(29);
    EXPECT_EQ(seen(), (std::vector<std::string>{"wall30", "mono30", "mono60", "mono61", "wall90"}));
    clock->advance(29.5);
    EXPECT_EQ(seen().size(), 5u) << "fired half a second early";
    base->advance(0.5);
    EXPECT_EQ(seen().back(), "mono120");
    EXPECT_EQ(clock->pendingCount(), 0u);
}

// A timer scheduled after a step waits its full time from the moved clock.
TEST_F(OffsetClockTest, ATimerScheduledAfterAStepCountsFromTheMovedTime) {
    clock->advance(3600);
    after(10, "mono10");
    at(clock->wallNow() + 10, "wall10");
    clock->advance(9.5);
    EXPECT_TRUE(seen().empty());
    clock->advance(0.5);
    EXPECT_EQ(seen(), (std::vector<std::string>{"mono10", "wall10"}));
}

TEST_F(OffsetClockTest, CancelledTimersNeverFireAndStepsThatAreNoStepsChangeNothing) {
    auto cancelled = after(10, "cancelled");
    auto cancelledWall = at(1.7e9 + 10, "cancelledWall");
    after(20, "kept");
    cancelled->cancel();
    cancelledWall->cancel();
    EXPECT_EQ(clock->pendingCount(), 1u);
    for (double bad :
         {-5.0, 0.0, std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        clock->advance(bad);
        EXPECT_EQ(clock->offset(), 0.0) << bad;
    }
    clock->advance(30);
    EXPECT_EQ(seen(), (std::vector<std::string>{"kept"}));
    cancelled->cancel();  // again, after the time passed: nothing
}

// A step between the underlying timer firing and the callback running does not run it twice;
// a callback cancelled once it is posted does not start.
TEST_F(OffsetClockTest, AStepAfterTheUnderlyingTimerFiredDoesNotFireItAgain) {
    std::atomic<int> count{0};
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // The queue is held, so the posted callback waits while the steps re-arm.
    queue->post([open] { open.wait(); });
    clock->callAfter(5, queue, [&] { ++count; });
    auto late = clock->callAfter(5, queue, [&] { ++count; });
    base->advance(5);
    clock->advance(10);
    base->advance(0);
    late->cancel();
    gate.set_value();
    queue->sync([] {});
    EXPECT_EQ(count, 1);
}

TEST(OffsetClockOverTheSystemClock, AStepFiresAnHourLongTimerWithoutWaitingTheHour) {
    auto clock = std::make_shared<OffsetClock>();
    auto queue = DispatchQueue::create("offsetclock.system");
    std::promise<double> firedAt;
    const double wallBefore = clock->wallNow();
    clock->callAfter(3600, queue, [&] { firedAt.set_value(clock->wallNow()); });
    std::atomic<bool> notYet{false};
    auto later = clock->callAfter(7200, queue, [&] { notYet = true; });
    clock->advance(3600);
    auto future = firedAt.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "the step did not fire the timer";
    EXPECT_GE(future.get(), wallBefore + 3600);
    EXPECT_FALSE(notYet);
    EXPECT_EQ(clock->pendingCount(), 1u);
    later->cancel();
    EXPECT_EQ(clock->pendingCount(), 0u);
}

// A handle may outlive its clock; cancelling it then is safe and nothing fires.
TEST(OffsetClockOverTheSystemClock, AHandleOutlivesItsClock) {
    auto base = std::make_shared<ManualClock>();
    auto queue = DispatchQueue::create("offsetclock.gone");
    std::atomic<bool> ran{false};
    TimerHandlePtr handle;
    {
        auto clock = std::make_shared<OffsetClock>(base);
        handle = clock->callAfter(1, queue, [&] { ran = true; });
    }
    EXPECT_EQ(base->pendingCount(), 0u) << "the underlying timer outlived the clock";
    handle->cancel();
    base->advance(10);
    queue->sync([] {});
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kavlo
