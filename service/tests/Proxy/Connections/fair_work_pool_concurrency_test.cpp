// The identification workers' sharing: a stream of socket-table look-ups that never lets their
// queue empty (one user's burst of connections) must not hold another user's queued step back
// until it ends, and one user's slow steps take at most their share of the workers. Counted in
// jobs, not timed. Also built under ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "service/KavloService/Proxy/Connections/FairWorkPool.h"

namespace kavlo {
namespace {

using namespace std::chrono_literals;

// Waits, with a generous bound so a fault fails instead of hanging.
template <typename Predicate>
bool eventually(std::mutex& mutex, std::condition_variable& cv, Predicate done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, done);
}

TEST(FairWorkPoolTest, ALookupStreamLeavesTurnsForAnotherUsersStep) {
    constexpr int kStream = 600;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> lookupsDone{0};
    int lookupsWhenStepRan = -1;
    bool stepRan = false;
    FairWorkPool pool(2);  // after what its jobs use, so it is gone (joined) first

    // Each look-up queues the next before it ends, so the queue stays full until the stream ends.
    std::function<void()> lookup = [&] {
        std::this_thread::sleep_for(200us);
        if (lookupsDone.fetch_add(1) + 4 < kStream) pool.submitLookup(lookup);
        cv.notify_all();
    };
    for (int i = 0; i < 4; ++i) pool.submitLookup(lookup);
    ASSERT_TRUE(eventually(mutex, cv, [&] { return lookupsDone.load() >= 10; }));

    pool.submit(65534, [&] {
        std::lock_guard lock(mutex);
        lookupsWhenStepRan = lookupsDone.load();
        stepRan = true;
        cv.notify_all();
    });
    ASSERT_TRUE(eventually(mutex, cv, [&] { return stepRan; }));
    // Strictly first, the look-ups would have let it run only once the stream had ended.
    EXPECT_LT(lookupsWhenStepRan, 40) << "the step waited behind " << lookupsWhenStepRan << " look-ups";
    ASSERT_TRUE(eventually(mutex, cv, [&] { return lookupsDone.load() >= kStream; }));
    pool.shutdown();
}

TEST(FairWorkPoolTest, OneUsersSlowStepsLeaveWorkersForAnotherUser) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false, otherRan = false, lookupRan = false, anyoneRan = false;
    int burstRunning = 0, burstMost = 0, burstDone = 0;
    constexpr int kBurst = 50;
    FairWorkPool pool(4);
    ASSERT_EQ(pool.perUser(), 2u);
    for (int i = 0; i < kBurst; ++i) {
        pool.submit(1000, [&] {
            std::unique_lock lock(mutex);
            burstMost = std::max(burstMost, ++burstRunning);
            cv.wait(lock, [&] { return release; });
            --burstRunning;
            ++burstDone;
            cv.notify_all();
        });
    }
    // A look-up and a job without a user also get through while the burst's steps block.
    pool.submitLookup([&] {
        std::lock_guard lock(mutex);
        lookupRan = true;
        cv.notify_all();
    });
    pool.submit(std::nullopt, [&] {
        std::lock_guard lock(mutex);
        anyoneRan = true;
        cv.notify_all();
    });
    pool.submit(1001, [&] {
        std::lock_guard lock(mutex);
        otherRan = true;
        cv.notify_all();
    });
    // ... and the burst holds its two workers meanwhile, never more.
    EXPECT_TRUE(eventually(mutex, cv, [&] { return otherRan && lookupRan && anyoneRan && burstRunning == 2; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(burstMost, 2);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually(mutex, cv, [&] { return burstDone == kBurst; }));
    EXPECT_EQ(burstMost, 2);
    pool.shutdown();
}

TEST(FairWorkPoolTest, AStepRunsInlineOnlyWhenNothingWaits) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int blocked = 0;
    FairWorkPool pool(2);
    // Nothing waits: the caller may run the step itself, inside the user's share.
    ASSERT_TRUE(pool.runNow(7));
    ASSERT_FALSE(pool.runNow(7)) << "a share of 1 of 2 workers";
    pool.finished(7);
    // Both workers held: a look-up waits, and while it does no step jumps it.
    for (int i = 0; i < 2; ++i) {
        pool.submit(std::nullopt, [&] {
            std::unique_lock lock(mutex);
            ++blocked;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    }
    EXPECT_TRUE(eventually(mutex, cv, [&] { return blocked == 2; }));
    pool.submitLookup([] {});
    EXPECT_FALSE(pool.runNow(8));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    pool.shutdown();
}

}  // namespace
}  // namespace kavlo
