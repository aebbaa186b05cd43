#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/reachability/Reachability.h"
#include "tests/doubles/FakeReachability.h"
#include "tests/support/TestHost.h"

using namespace kavlo;

namespace {

// What a monitor reported, in order, and on which executor.
class Reports {
public:
    explicit Reports(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

    Reachability::ChangeHandler handler() {
        return [this](int status) {
            std::lock_guard<std::mutex> lock(mutex_);
            statuses_.push_back(status);
            if (!queue_->isCurrent()) offQueue_ = true;
            cv_.notify_all();
        };
    }

    // Waits (bounded, so a missing report fails instead of hanging) for `count` reports.
    std::vector<int> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return statuses_.size() >= count; });
        return statuses_;
    }
    bool offQueue() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offQueue_;
    }

private:
    std::shared_ptr<DispatchQueue> queue_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> statuses_;
    bool offQueue_ = false;
};

TEST(ReachabilityTest, FirstCheckReportsOnceOnTheGivenExecutor) {
    struct Case {
        const char* host;
        int expected;
    };
    const Case cases[] = {
        {"127.0.0.1", Reachability::kReachable},
        {"localhost", Reachability::kReachable},
        {"no-such-host.invalid", Reachability::kNotReachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto queue = DispatchQueue::create("reach-test");
        Reports reports(queue);
        auto monitor = Reachability::forHost(c.host);
        EXPECT_EQ(monitor->status(), Reachability::kUnknown);
        monitor->start(queue, reports.handler());
        auto got = reports.waitFor(1);
        ASSERT_EQ(got, std::vector<int>{c.expected});
        EXPECT_EQ(monitor->status(), c.expected);
        EXPECT_FALSE(reports.offQueue());
        monitor->stop();
        monitor->stop();  // idempotent
    }
}

// A veth link in a private namespace going down takes the default route with it; bringing it
// back (and the route) makes the outside address reachable again. Unrelated changes in between
// are events too, but no change of status, so they are not reported.
TEST(ReachabilityTest, LinkDownAndUpInANamespaceAreReportedOncePerChange) {
    test::TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);

    auto queue = DispatchQueue::create("reach-netns");
    Reports reports(queue);
    std::shared_ptr<Reachability> monitor;
    std::string error;
    ASSERT_TRUE(host.call(
        [&] {
            monitor = Reachability::forHost("203.0.113.1");
            monitor->start(queue, reports.handler());
        },
        &error))
        << error;

    ASSERT_EQ(reports.waitFor(1), (std::vector<int>{1}));

    ASSERT_EQ(host.run({"ip", "link", "set", test::TestHost::kInterface, "down"}).exitCode, 0);
    ASSERT_EQ(reports.waitFor(2), (std::vector<int>{1, 0}));

    // Noise: an address and a link change that give no route to the host.
    ASSERT_EQ(host.run({"ip", "addr", "add", "10.201.0.1/24", "dev", test::TestHost::kPeerInterface}).exitCode, 0);
    ASSERT_EQ(host.run({"ip", "link", "set", test::TestHost::kPeerInterface, "down"}).exitCode, 0);
    ASSERT_EQ(host.run({"ip", "link", "set", test::TestHost::kPeerInterface, "up"}).exitCode, 0);

    ASSERT_EQ(host.run({"ip", "link", "set", test::TestHost::kInterface, "up"}).exitCode, 0);
    ASSERT_EQ(host.run({"ip", "route", "replace", "default", "via", test::TestHost::kGateway, "dev",
                        test::TestHost::kInterface})
                  .exitCode,
              0);
    EXPECT_EQ(reports.waitFor(3), (std::vector<int>{1, 0, 1}));
    EXPECT_FALSE(reports.offQueue());

    // A route removed on its own (the link stays up) is a change as well.
    ASSERT_EQ(host.run({"ip", "route", "del", "default"}).exitCode, 0);
    EXPECT_EQ(reports.waitFor(4), (std::vector<int>{1, 0, 1, 0}));
    monitor->stop();
}

TEST(FakeReachabilityTest, ReportsOnlyChangesAfterStartAndNothingAfterStop) {
    auto queue = DispatchQueue::create("fake-reach");
    Reports reports(queue);
    FakeReachability fake;
    fake.setStatus(Reachability::kReachable);  // before start: kept, not reported
    fake.start(queue, reports.handler());
    fake.setStatus(Reachability::kReachable);
    fake.setStatus(Reachability::kNotReachable);
    fake.setStatus(Reachability::kReachable);
    EXPECT_EQ(reports.waitFor(2), (std::vector<int>{0, 1}));
    fake.stop();
    fake.setStatus(Reachability::kNotReachable);
    queue->sync([] {});
    EXPECT_EQ(reports.waitFor(2), (std::vector<int>{0, 1}));
}

}  // namespace
