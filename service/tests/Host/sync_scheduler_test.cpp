#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "service/KavloService/Host/SyncScheduler.h"
#include "tests/doubles/ManualClock.h"

using namespace kavlo;

namespace {

using Events = std::vector<std::string>;

// A member whose interval is a rule of the clock and of its own last run; it records every
// sync's start and end.
class Member : public SyncProtocol {
public:
    using Rule = std::function<double(double now, double lastRun)>;
    Member(std::string name, Rule rule, std::shared_ptr<ManualClock> clock, std::shared_ptr<Events> events)
        : name_(std::move(name)),
          rule_(std::move(rule)),
          clock_(std::move(clock)),
          events_(std::move(events)),
          lastRun_(clock_->absoluteNow()) {}

    void setRequestUpdateBlock(RequestUpdateBlock block) override {
        std::lock_guard lock(mutex_);
        block_ = std::move(block);
        ++blocksGiven_;
    }
    double nextSyncInterval() override {
        std::lock_guard lock(mutex_);
        ++intervalCalls_;
        return rule_(clock_->absoluteNow(), lastRun_);
    }
    void sync() override {
        events_->push_back(name_ + ">");
        {
            std::lock_guard lock(mutex_);
            lastRun_ = clock_->absoluteNow();
        }
        if (onSync) onSync(*this);
        events_->push_back(name_ + "<");
    }

    void requestUpdate() {
        RequestUpdateBlock block;
        {
            std::lock_guard lock(mutex_);
            block = block_;
        }
        ASSERT_TRUE(block);
        block(this);
    }
    void setRule(Rule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }
    int blocksGiven() {
        std::lock_guard lock(mutex_);
        return blocksGiven_;
    }
    int intervalCalls() {
        std::lock_guard lock(mutex_);
        return intervalCalls_;
    }

    std::function<void(Member&)> onSync;

private:
    std::string name_;
    std::mutex mutex_;
    Rule rule_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Events> events_;
    RequestUpdateBlock block_;
    double lastRun_;
    int blocksGiven_ = 0;
    int intervalCalls_ = 0;
};

Member::Rule fixed(double seconds) {
    return [seconds](double, double) { return seconds; };
}
// The time remaining since the member's own last run.
Member::Rule every(double period) {
    return [period](double now, double lastRun) { return period - (now - lastRun); };
}

class SyncSchedulerTest : public ::testing::Test {
protected:
    std::shared_ptr<Member> add(const std::string& name, Member::Rule rule) {
        auto m = std::make_shared<Member>(name, std::move(rule), clock, events);
        scheduler.addObject(m);
        return m;
    }
    // Lets everything queued, and what that queues in turn, run.
    void settle() {
        for (int i = 0; i < 8; ++i) scheduler.taskQueue()->sync([] {});
    }
    void advance(double seconds) {
        clock->advance(seconds);
        settle();
    }
    // The members that started a sync since the last call, in order; checks each sync ended
    // before the next began.
    std::vector<std::string> ran() {
        std::vector<std::string> names;
        Events taken;
        scheduler.taskQueue()->sync([&] { taken.swap(*events); });
        for (std::size_t i = 0; i < taken.size(); ++i) {
            std::string name = taken[i].substr(0, taken[i].size() - 1);
            EXPECT_EQ(taken[i].back(), i % 2 == 0 ? '>' : '<') << "syncs overlapped";
            if (i % 2 == 0) names.push_back(name);
        }
        return names;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1700000000.0);
    std::shared_ptr<Events> events = std::make_shared<Events>();
    SyncScheduler scheduler{clock};
};

using Names = std::vector<std::string>;

TEST_F(SyncSchedulerTest, PlansRunDueMembersInListOrder) {
    struct Step {
        double advance;
        Names expected;
        // A member due at every plan runs again as soon as each run ends, so one advance sees
        // the pattern one or more times.
        bool repeats = false;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Member::Rule>> members;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"members that count from their last run become due as planned",
         {{"a", every(100)}, {"b", every(250)}},
         {{99, {}}, {1, {"a"}}, {100, {"a"}}, {50, {"b"}}, {50, {"a"}}, {100, {"a"}}, {100, {"a", "b"}}, {100, {"a"}}}},
        {"a fixed interval is pushed back by every plan that comes sooner",
         {{"often", fixed(100)}, {"fixed", fixed(150)}},
         {{100, {"often"}}, {100, {"often"}}, {100, {"often"}}, {100, {"often"}}}},
        {"members due together run in list order",
         {{"c", every(60)}, {"a", every(60)}, {"b", every(60)}},
         {{60, {"c", "a", "b"}}, {59, {}}, {1, {"c", "a", "b"}}}},
        {"zero and negative intervals are due at every run, without pause",
         {{"zero", fixed(0)}, {"later", fixed(30)}, {"negative", fixed(-5)}},
         {{0, {"zero", "negative"}, true}, {0, {"zero", "negative"}, true}, {10, {"zero", "negative"}, true}}},
        {"nothing is planned more than 7200 s ahead",
         {{"far", fixed(10000)}, {"farther", fixed(1e9)}},
         {{7199, {}}, {1, {}}, {7200, {}}, {3000, {}}}},
        {"the cap does not delay a member due sooner",
         {{"far", fixed(1e6)}, {"hour", every(3600)}},
         {{3600, {"hour"}}, {3600, {"hour"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clk = std::make_shared<ManualClock>(1700000000.0);
        auto evs = std::make_shared<Events>();
        SyncScheduler s(clk);
        for (const auto& [name, rule] : c.members) s.addObject(std::make_shared<Member>(name, rule, clk, evs));
        auto drain = [&] {
            for (int i = 0; i < 8; ++i) s.taskQueue()->sync([] {});
        };
        auto taken = [&] {
            Names names;
            s.taskQueue()->sync([&] {
                for (const std::string& e : *evs) {
                    if (e.back() == '>') names.push_back(e.substr(0, e.size() - 1));
                }
                evs->clear();
            });
            return names;
        };
        s.run();
        drain();
        EXPECT_EQ(taken(), Names{}) << "run only plans";
        double elapsed = 0;
        for (const Step& step : c.steps) {
            elapsed += step.advance;
            clk->advance(step.advance);
            drain();
            Names got = taken();
            if (step.repeats) {
                ASSERT_FALSE(got.empty()) << "at +" << elapsed << " s";
                ASSERT_EQ(got.size() % step.expected.size(), 0u) << "at +" << elapsed << " s";
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i], step.expected[i % step.expected.size()]) << "at +" << elapsed << " s";
                }
            } else {
                EXPECT_EQ(got, step.expected) << "at +" << elapsed << " s";
            }
            EXPECT_TRUE(s.hasPendingTimer());
            EXPECT_EQ(clk->pendingCount(), 1u) << "exactly one timer";
        }
    }
}

TEST_F(SyncSchedulerTest, EachPlanSetsEveryEntrysDueTime) {
    auto a = add("a", fixed(30));
    // Overdue until its first run, then far off.
    auto bRan = std::make_shared<std::atomic<bool>>(false);
    auto b = add("b", [bRan](double, double) { return *bRan ? 1e6 : -10; });
    b->onSync = [bRan](Member&) { *bRan = true; };
    auto c = add("c", fixed(1e7));
    const double t0 = clock->absoluteNow();
    auto entries = scheduler.scheduledObjects();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) EXPECT_EQ(e->nextSyncTime(), SyncScheduler::kInitialSyncTime);
    EXPECT_EQ(entries[0]->syncObject(), a);
    EXPECT_EQ(entries[2]->syncObject(), c);
    EXPECT_EQ(a->blocksGiven(), 1);

    scheduler.run();
    settle();
    EXPECT_DOUBLE_EQ(entries[0]->nextSyncTime(), t0 + 30);
    EXPECT_DOUBLE_EQ(entries[1]->nextSyncTime(), t0 - 10);
    EXPECT_DOUBLE_EQ(entries[2]->nextSyncTime(), t0 + 1e7);  // the cap is the timer's, not the entry's
    EXPECT_EQ(a->intervalCalls(), 1);
    EXPECT_EQ(b->intervalCalls(), 1);

    // The same member twice has two entries and runs twice.
    scheduler.addObject(a);
    settle();
    EXPECT_EQ(scheduler.scheduledObjects().size(), 4u);
    EXPECT_EQ(a->blocksGiven(), 2);
    advance(0);
    EXPECT_EQ(ran(), (Names{"b"}));
    advance(30);
    EXPECT_EQ(ran(), (Names{"a", "a"}));
}

TEST_F(SyncSchedulerTest, BeforeRunNothingIsPlannedOrRun) {
    auto a = add("a", fixed(0));
    add("b", fixed(10));
    a->requestUpdate();
    settle();
    EXPECT_FALSE(scheduler.isRunning());
    EXPECT_FALSE(scheduler.hasPendingTimer());
    EXPECT_EQ(clock->pendingCount(), 0u);
    advance(100000);
    EXPECT_EQ(ran(), Names{});
    EXPECT_EQ(a->intervalCalls(), 0);
}

TEST_F(SyncSchedulerTest, AReplanRequestRearmsTheOneTimer) {
    auto slow = add("slow", fixed(1000));
    scheduler.run();
    settle();
    advance(10);

    // Sooner: the pending timer moves earlier, no second one appears.
    slow->setRule(fixed(20));
    slow->requestUpdate();
    settle();
    EXPECT_EQ(clock->pendingCount(), 1u);
    advance(19);
    EXPECT_EQ(ran(), Names{});
    advance(1);
    EXPECT_EQ(ran(), Names{"slow"});

    // Later: the timer moves back.
    slow->setRule(fixed(500));
    slow->requestUpdate();
    settle();
    advance(20);
    EXPECT_EQ(ran(), Names{});
    advance(480);
    EXPECT_EQ(ran(), Names{"slow"});

    // A member added while a timer is pending is planned at once.
    add("new", fixed(5));
    settle();
    EXPECT_EQ(clock->pendingCount(), 1u);
    advance(5);
    EXPECT_EQ(ran(), Names{"new"});
}

// A member that asks for a plan from inside its own sync (as the store's persist does) gets
// it after the run: the plan sees its new interval.
TEST_F(SyncSchedulerTest, AReplanFromInsideASyncIsTakenAfterTheRun) {
    auto first = add("first", every(100));
    auto second = add("second", every(100));
    bool asked = false;
    first->onSync = [&](Member& self) {
        if (asked) return;
        asked = true;
        self.setRule(fixed(3));
        self.requestUpdate();
    };
    scheduler.run();
    settle();
    advance(100);
    EXPECT_EQ(ran(), (Names{"first", "second"}));
    advance(3);
    EXPECT_EQ(ran(), Names{"first"});
}

TEST_F(SyncSchedulerTest, StopCancelsTheTimerAndRunPlansAgain) {
    auto a = add("a", every(50));
    scheduler.run();
    settle();
    EXPECT_TRUE(scheduler.isRunning());
    EXPECT_TRUE(scheduler.hasPendingTimer());

    scheduler.stop();
    settle();
    EXPECT_FALSE(scheduler.isRunning());
    EXPECT_FALSE(scheduler.hasPendingTimer());
    EXPECT_EQ(clock->pendingCount(), 0u);
    a->requestUpdate();
    settle();
    EXPECT_EQ(clock->pendingCount(), 0u);
    advance(500);
    EXPECT_EQ(ran(), Names{});

    scheduler.run();
    settle();
    EXPECT_TRUE(scheduler.hasPendingTimer());
    advance(0);  // long overdue since its last run
    EXPECT_EQ(ran(), Names{"a"});
    advance(50);
    EXPECT_EQ(ran(), Names{"a"});
}

// The timer is on the wall clock: a clock set forward brings due work at once.
TEST_F(SyncSchedulerTest, TheTimerKeepsToTheWallClock) {
    add("daily", fixed(3600));
    scheduler.run();
    settle();
    clock->setWallTime(clock->wallNow() + 3600);
    settle();
    EXPECT_EQ(ran(), Names{"daily"});
}

}  // namespace
