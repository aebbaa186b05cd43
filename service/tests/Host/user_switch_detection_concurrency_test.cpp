#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "service/KavloService/Host/UserSwitchDetection.h"
#include "service/tests/support/RecordingUserSwitchDelegate.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/ManualClock.h"

using namespace kavlo;

namespace {

using Name = std::optional<std::string>;

using RecordingDelegate = kavlo::test::RecordingUserSwitchDelegate;

void settle(UserSwitchDetection& d) {
    d.notificationQueue()->sync([] {});
    d.taskQueue()->sync([] {});
}

TEST(UserSwitchDetectionConcurrency, RacingWatchAndChecksReportEachChangeOnceAndEndOnTheLastUser) {
    auto console = std::make_shared<FakeConsoleUser>();
    auto clock = std::make_shared<ManualClock>();
    RecordingDelegate delegate;
    UserSwitchDetection d(&delegate, console, clock);
    settle(d);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            while (!done) d.performCheck();
        });
    }
    // The scheduler's side and readers of the detector's state.
    threads.emplace_back([&] {
        while (!done) {
            if (d.nextSyncInterval() <= 0) d.sync();
            (void)d.currentConsoleUser();
            (void)d.notificationEnabled();
            clock->advance(30);
        }
    });
    const std::vector<Name> users = {Name("alice"), std::nullopt, Name("bob"),
                                     Name("carol"), std::nullopt, Name("alice")};
    for (int round = 0; round < 50; ++round) {
        for (const auto& u : users) console->setCurrentName(u, round % 2 == 0);
    }
    console->setCurrentName("dave");
    done = true;
    for (auto& t : threads) t.join();
    settle(d);
    d.performCheck();

    auto reports = delegate.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), Name("dave"));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_NE(reports[i], reports[i - 1]) << "report " << i << " repeats the one before";
    }
    EXPECT_NE(reports.front(), Name()) << "the first report must be a change from nobody";
}

TEST(UserSwitchDetectionConcurrency, GoingAwayWhileTheWatchFiresIsClean) {
    auto console = std::make_shared<FakeConsoleUser>();
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) console->setCurrentName(i % 2 ? Name("alice") : Name("bob"));
    });
    for (int i = 0; i < 50; ++i) {
        RecordingDelegate delegate;
        auto d = std::make_unique<UserSwitchDetection>(&delegate, console);
        if (i % 2) d->sync();
        d.reset();
        EXPECT_FALSE(console->isMonitoring()) << "the watch outlived its detector";
    }
    done = true;
    changer.join();
}

}  // namespace
