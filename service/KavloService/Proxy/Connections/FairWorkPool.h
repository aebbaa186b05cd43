#pragma once

// Workers taking jobs in turns, for the look-ups that tell connections apart: a job without a
// user in arrival order, and of the jobs keyed by a user at most half the workers at a time per
// user, the users with work waiting taking turns. One user's burst of connections so runs in
// parallel, and never takes every worker.
//
// Socket-table look-ups (one kernel query of a few microseconds each, the step that learns whose
// a connection is) go ahead of the other work, a batch at a time, but only every other time
// while both wait: a burst's look-ups arrive as fast as they are served, and strictly first they
// would keep every other user's queued step waiting until the burst's accepts ended; one at a
// time between slow steps they would fall behind the accepts.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

class FairWorkPool {
public:
    explicit FairWorkPool(std::size_t threads);
    ~FairWorkPool();
    FairWorkPool(const FairWorkPool&) = delete;
    FairWorkPool& operator=(const FairWorkPool&) = delete;

    // A job of `user` (none: in arrival order among the others without one).
    void submit(std::optional<uid_t> user, Task job);
    void submitLookup(Task job);

    // On a worker that has just learnt the user of its job: true when the job's next step may
    // run at once on this worker, counted in the user's share, because nothing else waits and
    // the user has room; the caller then runs it and calls finished(user).
    bool runNow(uid_t user);
    void finished(uid_t user);

    // Stops taking jobs, drops those waiting and joins the workers (not from a worker).
    void shutdown();

    std::size_t perUser() const { return perUser_; }

    // The most look-ups a worker takes in one go (a few microseconds each).
    static constexpr std::size_t kLookupBatch = 32;

private:
    void work();
    std::size_t runningFor(uid_t user) const REQUIRES(mutex_);

    Mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    // While both wait: whether the last job taken was a look-up (the next is not).
    bool lookupLast_ GUARDED_BY(mutex_) = false;
    // Between users' turns and jobs without a user, alternately.
    bool userLast_ GUARDED_BY(mutex_) = false;
    std::deque<Task> lookups_ GUARDED_BY(mutex_);
    std::deque<Task> anyone_ GUARDED_BY(mutex_);
    std::map<uid_t, std::deque<Task>> byUser_ GUARDED_BY(mutex_);
    std::deque<uid_t> turns_ GUARDED_BY(mutex_);  // users with jobs waiting and fewer than perUser_ running
    std::map<uid_t, std::size_t> running_ GUARDED_BY(mutex_);
    const std::size_t perUser_;
    const std::size_t workers_;
    std::vector<std::thread> threads_;
};

}  // namespace kavlo
