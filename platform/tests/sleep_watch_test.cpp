// The sleep watch against a D-Bus daemon of the test's own, with logind's part played by a
// connection that owns org.freedesktop.login1: its PrepareForSleep reaches the handlers in
// order; the same signal from a connection that does not own the name never does.

#include "platform/session/SleepWatch.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/FakeLogind.h"
#include "tests/support/Strict.h"

namespace kavlo {
namespace {

class Events {
public:
    SleepWatchHandlers handlers() {
        SleepWatchHandlers h;
        h.willSleep = [this] { push("sleep"); };
        h.didWake = [this] { push("wake"); };
        return h;
    }
    std::optional<std::string> next() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !events_.empty(); })) return std::nullopt;
        std::string e = events_.front();
        events_.pop_front();
        return e;
    }

private:
    void push(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
};

TEST(SleepWatchTest, OnlyLogindsPrepareForSleepReachesTheHandlers) {
    test::OwnBus bus;
    if (bus.address().empty()) KAVLO_SKIP_MISSING() << "no D-Bus daemon for the test";
    test::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok()) << logind.error();

    auto queue = DispatchQueue::create("sleepHandlers");
    Events events;
    SleepWatchOptions options;
    options.busAddress = bus.address();
    options.trustedUid = ::geteuid();
    SleepWatch watch(options, queue, events.handlers());
    ASSERT_EQ(watch.start(), std::nullopt);
    EXPECT_TRUE(watch.isWatching());

    // The same signal from a connection without the name: the bus never routes it to the watch.
    sd_bus* impostor = nullptr;
    ASSERT_GE(sd_bus_new(&impostor), 0);
    sd_bus_set_address(impostor, bus.address().c_str());
    sd_bus_set_bus_client(impostor, 1);
    ASSERT_GE(sd_bus_start(impostor), 0);
    ASSERT_GE(sd_bus_emit_signal(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", 1),
              0);
    sd_bus_flush(impostor);

    ASSERT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(logind.prepareForSleep(true));
    ASSERT_TRUE(logind.prepareForSleep(false));
    // logind's three, in order, and nothing of the impostor's before them: the watch read the
    // impostor's message first if the bus had passed it on, since it was sent first.
    EXPECT_EQ(events.next(), "wake");
    EXPECT_EQ(events.next(), "sleep");
    EXPECT_EQ(events.next(), "wake");
    sd_bus_flush_close_unref(impostor);

    watch.stop();
    EXPECT_FALSE(watch.isWatching());
}

TEST(SleepWatchTest, WithoutABusItSaysSoAndTheSuspendedTimeStillTells) {
    auto queue = DispatchQueue::create("sleepHandlers");
    Events events;
    SleepWatchOptions options;
    options.busAddress = "unix:path=/nonexistent/kavlo-bus";
    SleepWatch watch(options, queue, events.handlers());
    auto error = watch.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kSleepWatchErrorDomain);
    EXPECT_FALSE(watch.isWatching());

    EXPECT_GE(SleepWatch::suspendedSeconds(), 0);
    const std::string boot = SleepWatch::bootId();
    EXPECT_EQ(boot.size(), 36u) << boot;
    EXPECT_EQ(SleepWatch::bootId(), boot);
}

}  // namespace
}  // namespace kavlo
