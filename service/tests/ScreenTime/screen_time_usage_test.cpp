// The interval counter: steps of the count, the gap rule, a clock that goes back, and the
// mark / send / delete cycle of the upload.

#include <gtest/gtest.h>

#include "service/KavloService/ScreenTime/ScreenTimeUsage.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

using Intervals = std::vector<ScreenTimeUsageData>;

TEST(ScreenTimeUsageTest, CountsInStepsWithTheGapRuleAndNeverBackwards) {
    struct Step {
        double move;  // seconds the wall clock moves before the count (negative: set back)
        double counted;
    };
    const std::vector<Step> steps = {
        {0, 0},      // the first count only starts an interval
        {50, 50},    // counts 50 s apart close intervals of 50 s
        {50, 50},    //
        {300, 60},   // a gap of over 120 s counts 60
        {120, 120},  // exactly 120 s is no gap
        {-500, 0},   // the clock went back: nothing
        {30, 30},    // counting goes on from the new time
    };
    auto clock = std::make_shared<ManualClock>(1.7e9);
    ScreenTimeUsage usage({}, "Kid", clock);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        clock->setWallTime(clock->wallNow() + steps[i].move);
        EXPECT_EQ(usage.increment(), steps[i].counted);
    }
    for (const ScreenTimeUsageData& d : usage.usageArray()) {
        if (d.end != 0) {
            EXPECT_LE(d.start, d.end) << "no interval runs backwards";
        }
    }
}

TEST(ScreenTimeUsageTest, StopAndPause) {
    auto clock = std::make_shared<ManualClock>(1000);
    ScreenTimeUsage usage({}, "Kid", clock);
    EXPECT_EQ(usage.stop(), 0) << "no interval: an empty one is opened";
    EXPECT_EQ(usage.stop(), 0) << "an empty last interval stays as it is";
    EXPECT_EQ(usage.usageArray(), (Intervals{{0, 0}}));
    usage.increment();
    clock->advance(40);
    usage.pause();
    clock->advance(100);
    EXPECT_EQ(usage.increment(), 0) << "the paused time is not counted";
    clock->advance(20);
    EXPECT_EQ(usage.stop(), 20);
    EXPECT_EQ(usage.usageArray(), (Intervals{{1000, 1000}, {1140, 1160}, {0, 0}}));
}

TEST(ScreenTimeUsageTest, MarkSendDelete) {
    auto clock = std::make_shared<ManualClock>(1000);
    ScreenTimeUsage empty({}, "Kid", clock);
    EXPECT_EQ(empty.mark(), "-1");
    EXPECT_FALSE(empty.usagesToMark("-1"));
    empty.deletetoMark("-1");
    empty.deletetoMark("junk");
    EXPECT_TRUE(empty.usageArray().empty());

    ScreenTimeUsage open({{100, 160}, {160, 0}}, "Kid", clock);
    EXPECT_EQ(open.mark(), "0");
    EXPECT_EQ(open.usagesToMark("0"), (Intervals{{100, 160}}));
    EXPECT_EQ(open.usagesToMark(std::nullopt)->size(), 2u);

    ScreenTimeUsage closed({{100, 160}}, "Kid", clock);
    EXPECT_EQ(closed.mark(), "0");
    EXPECT_EQ(closed.usageArray(), (Intervals{{100, 160}, {160, 0}})) << "the count goes on in a fresh interval";
    closed.deletetoMark("0");
    EXPECT_EQ(closed.usageArray(), (Intervals{{160, 0}}));
    closed.deletetoMark("7");
    EXPECT_TRUE(closed.usageArray().empty()) << "a mark past the end removes what there is";
}

}  // namespace
}  // namespace kavlo
