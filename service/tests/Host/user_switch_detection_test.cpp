#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"
#include "service/KavloService/Host/SyncScheduler.h"
#include "service/KavloService/Host/UserSwitchDetection.h"
#include "service/tests/support/RecordingUserSwitchDelegate.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/ManualClock.h"

using namespace kavlo;

namespace {

using Name = std::optional<std::string>;

using RecordingDelegate = kavlo::test::RecordingUserSwitchDelegate;

class UserSwitchDetectionTest : public ::testing::Test {
protected:
    std::unique_ptr<UserSwitchDetection> make() {
        auto d = std::make_unique<UserSwitchDetection>(&delegate, console, clock);
        settle(*d);
        return d;
    }

    // Lets the watch's set-up and every change it passed on run to the end: the notification
    // queue hands its work to the task queue, so draining them in that order drains both.
    static void settle(UserSwitchDetection& d) {
        d.notificationQueue()->sync([] {});
        d.taskQueue()->sync([] {});
    }

    std::shared_ptr<FakeConsoleUser> console = std::make_shared<FakeConsoleUser>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RecordingDelegate delegate;
};

TEST_F(UserSwitchDetectionTest, TheWatchsStartTakesTheConsoleUserWithoutAReport) {
    console->setCurrentName("alice", false);
    auto d = make();
    EXPECT_TRUE(console->isMonitoring());
    EXPECT_TRUE(d->notificationEnabled());
    EXPECT_EQ(d->currentConsoleUser(), Name("alice"));
    EXPECT_TRUE(delegate.reports().empty());
}

TEST_F(UserSwitchDetectionTest, TheSameUserAtTheConsoleIsNeverReported) {
    console->setCurrentName("alice", false);
    auto d = make();
    for (int i = 0; i < 3; ++i) {
        console->notifyChange();
        d->performCheck();
    }
    d->sync();
    settle(*d);
    EXPECT_TRUE(delegate.reports().empty());
}

TEST_F(UserSwitchDetectionTest, LogOutToTheLoginScreenAndLogInAreEachReported) {
    console->setCurrentName("alice", false);
    auto d = make();
    // The login screen, in the forms a layer may give it, counts as nobody.
    console->setCurrentName(std::nullopt);
    settle(*d);
    console->setCurrentName("loginwindow");
    settle(*d);
    console->setCurrentName("bob");
    settle(*d);
    EXPECT_EQ(delegate.reports(), (std::vector<Name>{std::nullopt, Name("bob")}));
    EXPECT_EQ(d->currentConsoleUser(), Name("bob"));
}

TEST_F(UserSwitchDetectionTest, ASwitchIsReportedOnceWhicheverWaySeesItFirst) {
    struct Case {
        const char* what;
        bool notificationFirst;
    };
    for (const Case& c : {Case{"the watch first", true}, Case{"the routine check first", false}}) {
        SCOPED_TRACE(c.what);
        RecordingDelegate recorder;
        auto user = std::make_shared<FakeConsoleUser>();
        user->setCurrentName("alice", false);
        UserSwitchDetection d(&recorder, user, clock);
        settle(d);

        user->setCurrentName("bob", c.notificationFirst);
        if (c.notificationFirst) settle(d);
        d.performCheck();
        user->notifyChange();
        settle(d);
        EXPECT_EQ(recorder.reports(), std::vector<Name>{Name("bob")});
    }
}

TEST_F(UserSwitchDetectionTest, AFailedWatchFallsBackToATenSecondRoutineCheck) {
    struct Case {
        ConsoleUser::ErrorCode code;
        const char* logLine;
    };
    const Case cases[] = {
        {ConsoleUser::kWatchUnavailable, "UserSwitch: Unable to set notification key"},
        {ConsoleUser::kEventSourceFailed, "UserSwitch: Unable to create run loop source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        std::vector<std::string> errors;
        std::mutex logMutex;
        log::resetSinks();
        log::addCallbackSink(
            [&](log::Level, const std::string& line) {
                std::lock_guard lock(logMutex);
                errors.push_back(line);
            },
            log::kError);

        RecordingDelegate recorder;
        auto user = std::make_shared<FakeConsoleUser>();
        user->setCurrentName("alice", false);
        user->setMonitorError(Error::make(kConsoleUserErrorDomain, c.code, "no watch"));
        UserSwitchDetection d(&recorder, user, clock);
        settle(d);
        log::resetSinks();

        EXPECT_FALSE(d.notificationEnabled());
        EXPECT_EQ(d.currentConsoleUser(), Name("alice"));
        EXPECT_EQ(errors, std::vector<std::string>{c.logLine});

        // Without the watch a change is seen only by the routine check.
        user->setCurrentName("bob", false);
        EXPECT_EQ(d.nextSyncInterval(), 0);
        d.sync();
        settle(d);
        EXPECT_EQ(recorder.reports(), std::vector<Name>{Name("bob")});
        EXPECT_DOUBLE_EQ(d.nextSyncInterval(), UserSwitchDetection::kPollingPeriod);
    }
}

TEST_F(UserSwitchDetectionTest, TheIntervalCountsTheRemainderOfThePeriodSinceTheLastCheck) {
    auto d = make();
    // Never checked: due at the first plan.
    EXPECT_EQ(d->lastSyncTime(), 0);
    EXPECT_EQ(d->nextSyncInterval(), 0);
    d->sync();
    EXPECT_DOUBLE_EQ(d->lastSyncTime(), clock->absoluteNow());
    struct Step {
        double advance;
        double expected;
    };
    for (const Step& s : {Step{0, 60}, Step{15, 45}, Step{44.5, 0.5}, Step{0.5, 0}, Step{100, 0}}) {
        clock->advance(s.advance);
        EXPECT_NEAR(d->nextSyncInterval(), s.expected, 1e-6) << "after +" << s.advance;
    }
    // A clock set back before the last check leaves at most the period, not the time it went
    // back as well.
    d->sync();
    clock->setWallTime(clock->wallNow() - 1000);
    EXPECT_NEAR(d->nextSyncInterval(), 60, 1e-6);
    settle(*d);
}

TEST_F(UserSwitchDetectionTest, WithoutADelegateTheUserIsStillFollowedAndNothingIsSent) {
    console->setCurrentName("alice", false);
    auto d = make();
    d->setDelegate(nullptr);
    console->setCurrentName("bob");
    settle(*d);
    d->performCheck();
    EXPECT_EQ(d->currentConsoleUser(), Name("bob"));

    d->setDelegate(&delegate);
    d->performCheck();
    console->notifyChange();
    settle(*d);
    EXPECT_TRUE(delegate.reports().empty()) << "bob was reported after the delegate came back";
}

TEST_F(UserSwitchDetectionTest, ARoutineCheckBeforeTheWatchsStartReportsTheUserOnce) {
    console->setCurrentName("alice", false);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    console->setStartHook([gate] { gate.wait(); });

    UserSwitchDetection d(&delegate, console, clock);
    d.performCheck();  // the set-up is held: nobody remembered yet
    EXPECT_EQ(delegate.reports(), std::vector<Name>{Name("alice")});

    release.set_value();
    settle(d);
    d.performCheck();
    EXPECT_EQ(delegate.reports(), std::vector<Name>{Name("alice")});
    EXPECT_TRUE(d.notificationEnabled());
}

TEST_F(UserSwitchDetectionTest, TheSchedulerRunsTheRoutineCheckAtThePollingPeriod) {
    console->setMonitorError(Error::make(kConsoleUserErrorDomain, ConsoleUser::kWatchUnavailable, "no logind"));
    console->setCurrentName("alice", false);
    auto d = std::shared_ptr<UserSwitchDetection>(make());
    SyncScheduler scheduler(clock);
    scheduler.addObject(d);
    scheduler.run();
    scheduler.taskQueue()->sync([] {});
    clock->advance(0);  // the first plan finds the detector due
    for (int hop = 0; hop < 3; ++hop) scheduler.taskQueue()->sync([] {});
    settle(*d);
    EXPECT_TRUE(delegate.reports().empty());

    console->setCurrentName("bob", false);
    clock->advance(UserSwitchDetection::kPollingPeriod + SyncScheduler::kLeeway);
    // The timer's handler queues the run, the run queues each member's sync, and the sync
    // queues the check: one drain of the scheduler's queue per hop.
    for (int hop = 0; hop < 3; ++hop) scheduler.taskQueue()->sync([] {});
    settle(*d);
    EXPECT_EQ(delegate.reports(), std::vector<Name>{Name("bob")});
    scheduler.stop();
    scheduler.taskQueue()->sync([] {});
}

}  // namespace
