#include "service/KavloService/Proxy/Connections/PeerIdentification.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/base/Mutex.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Proxy/Caches/KavloBGAppFilterCache.h"

namespace kavlo {

// Workers taking jobs in turns: a job without a user in arrival order, and of the jobs keyed
// by a user at most half the workers at a time per user, the users with work waiting taking
// turns. One user's burst of connections so runs in parallel, and never takes every worker.
// A socket-table look-up (one kernel query of a few microseconds, the step that learns whose a
// connection is) goes before all else: one user's thousands queued among the costly process
// steps would keep every other user's new connection waiting to be told apart.
class PeerIdentification::FairPool {
public:
    explicit FairPool(std::size_t threads) : perUser_(std::max<std::size_t>(1, threads / 2)) {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] {
                const std::string name = "PeerIdentify" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                work();
            });
        }
    }
    ~FairPool() { shutdown(); }

    void submit(std::optional<uid_t> user, Task job) {
        {
            MutexLock lock(mutex_);
            if (stopped_) return;
            if (!user) {
                anyone_.push_back(std::move(job));
            } else {
                auto& jobs = byUser_[*user];
                jobs.push_back(std::move(job));
                if (jobs.size() == 1 && runningFor(*user) < perUser_) turns_.push_back(*user);
            }
        }
        wake_.notify_one();
    }

    void submitLookup(Task job) {
        {
            MutexLock lock(mutex_);
            if (stopped_) return;
            lookups_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // On a worker that has just learnt the user of its job: true when the job's next step may run
    // at once on this worker, counted in the user's share, because nobody's step waits for a
    // turn and the user has room; the caller then runs it and calls finished(user).
    bool runNow(uid_t user) {
        MutexLock lock(mutex_);
        if (stopped_ || !lookups_.empty() || !turns_.empty() || byUser_.count(user) || runningFor(user) >= perUser_)
            return false;
        ++running_[user];
        return true;
    }

    void finished(uid_t user) {
        {
            MutexLock lock(mutex_);
            auto running = running_.find(user);
            // At its share the user had no turn waiting; now it may have one again.
            const bool wasFull = running->second == perUser_;
            if (--running->second == 0) running_.erase(running);
            if (wasFull && byUser_.count(user)) turns_.push_back(user);
        }
        wake_.notify_one();
    }

    void shutdown() {
        {
            MutexLock lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    void work() {
        bool userTurn = false;
        for (;;) {
            Task job;
            std::optional<uid_t> user;
            {
                MutexLock lock(mutex_);
                wake_.wait(lock.native(),
                           [&] { return stopped_ || !lookups_.empty() || !anyone_.empty() || !turns_.empty(); });
                if (stopped_) return;
                // Alternate, so neither kind of work starves the other.
                userTurn = !userTurn;
                const bool takeUser = !turns_.empty() && (userTurn || anyone_.empty());
                if (!lookups_.empty()) {
                    job = std::move(lookups_.front());
                    lookups_.pop_front();
                } else if (takeUser) {
                    user = turns_.front();
                    turns_.pop_front();
                    auto it = byUser_.find(*user);
                    job = std::move(it->second.front());
                    it->second.pop_front();
                    const bool moreWaiting = !it->second.empty();
                    if (!moreWaiting) byUser_.erase(it);
                    // Still room for this user: its next job takes its turn after the others'.
                    if (++running_[*user] < perUser_ && moreWaiting) turns_.push_back(*user);
                } else {
                    job = std::move(anyone_.front());
                    anyone_.pop_front();
                }
            }
            job();
            job = nullptr;
            if (user) finished(*user);
        }
    }

    // Everything below the mutex is under it (the wait's predicate is a lambda the
    // thread-safety analysis cannot follow).
    Mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::deque<Task> lookups_;
    std::deque<Task> anyone_;
    std::map<uid_t, std::deque<Task>> byUser_;
    std::size_t runningFor(uid_t user) const {
        auto it = running_.find(user);
        return it == running_.end() ? 0 : it->second;
    }

    const std::size_t perUser_;
    std::deque<uid_t> turns_;  // users with jobs waiting and fewer than perUser_ running
    std::map<uid_t, std::size_t> running_;
    std::vector<std::thread> threads_;
};

PeerIdentification::PeerIdentification(std::shared_ptr<PeerLookup> lookup,
                                       std::shared_ptr<RunningApplications> applications, std::size_t threads)
    : lookup_(lookup ? std::move(lookup) : std::make_shared<PeerLookup>()),
      applications_(applications ? std::move(applications) : std::make_shared<RunningApplications>()) {
    // The look-ups are work in the kernel (sock_diag, /proc); as many workers as the socket
    // pool's threads would compete with them for every processor and slow the data path.
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    pool_ = std::make_shared<FairPool>(threads);
}

PeerIdentification::~PeerIdentification() { pool_->shutdown(); }

PeerIdentification::ApplicationIdentity PeerIdentification::identify(const RunningApplications& applications, pid_t pid,
                                                                     KavloBGAppFilterCache* bgAppFilterCache) {
    ApplicationIdentity result;
    if (pid <= 0) return result;
    auto found = [&result](std::string identity, bool background) {
        result.identity = std::move(identity);
        result.found = true;
        result.backgroundApp = background;
        return result;
    };
    const RunningApplications::PidApplication own = applications.pidApplication(pid);
    if (own.applicationId) return found(*own.applicationId, false);
    // A helper process without an application of its own belongs to its parent's.
    if (auto parent = applications.parentPid(pid); parent && *parent > 0) {
        if (auto parents = applications.applicationIdForPid(*parent)) return found(std::move(*parents), false);
    }
    if (bgAppFilterCache && bgAppFilterCache->shouldFilterAppWithPID(pid)) {
        return found(KavloBGAppFilterCache::kBGAppBundleID, true);
    }
    // Last the executable itself, so that no process of a mapped user goes without one.
    if (auto path = applications.identifierWithoutApplicationId(pid, own)) return found(std::move(*path), false);
    return result;
}

PeerIdentification::ApplicationIdentity PeerIdentification::applicationIdentity(
    pid_t pid, KavloBGAppFilterCache* bgAppFilterCache) const {
    return identify(*applications_, pid, bgAppFilterCache);
}

void PeerIdentification::identifyPeer(const TcpEndpoint& peer, const TcpEndpoint& target,
                                      std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache, ExecutorPtr replyTo,
                                      std::function<void(Result)> completion, Admission admit) {
    std::weak_ptr<FairPool> pool = pool_;
    pool_->submitLookup([pool, lookup = lookup_, applications = applications_, peer, target,
                         cache = std::move(bgAppFilterCache), replyTo = std::move(replyTo),
                         completion = std::move(completion), admit = std::move(admit)]() mutable {
        auto owner = lookup->socketOwner(peer, target);
        auto workers = pool.lock();
        if (!owner || !workers) {
            replyTo->post([completion = std::move(completion)] { completion(Result{}); });
            return;
        }
        const uid_t uid = owner->uid;
        std::optional<bool> admitted;
        if (admit) admitted = admit(uid);
        if (admitted == false) {
            Result refused;
            refused.identified = true;
            refused.uid = static_cast<std::int32_t>(uid);
            refused.admitted = false;
            replyTo->post([refused, completion = std::move(completion)] { completion(refused); });
            return;
        }
        // The process step, in this user's turn: on this worker when its turn is now.
        Task step = [lookup, applications, owner = *owner, admitted, cache = std::move(cache),
                     replyTo = std::move(replyTo), completion = std::move(completion)]() mutable {
            Result result;
            result.identified = true;
            result.uid = static_cast<std::int32_t>(owner.uid);
            result.inode = owner.inode;
            result.admitted = admitted;
            if (auto pid = lookup->pidForSocketInode(owner.inode, owner.uid); pid && *pid > 0) {
                result.pid = static_cast<std::int32_t>(*pid);
                result.application = identify(*applications, *pid, cache.get());
            }
            replyTo->post([result = std::move(result), completion = std::move(completion)] { completion(result); });
        };
        if (!workers->runNow(uid)) {
            workers->submit(uid, std::move(step));
            return;
        }
        step();
        workers->finished(uid);
    });
}

void PeerIdentification::identifyUser(const TcpEndpoint& peer, const TcpEndpoint& local, ExecutorPtr replyTo,
                                      std::function<void(std::optional<std::int32_t>)> completion) {
    pool_->submitLookup(
        [lookup = lookup_, peer, local, replyTo = std::move(replyTo), completion = std::move(completion)]() mutable {
            std::optional<std::int32_t> uid;
            if (auto owner = lookup->socketOwner(peer, local)) uid = static_cast<std::int32_t>(owner->uid);
            replyTo->post([uid, completion = std::move(completion)] { completion(uid); });
        });
}

void PeerIdentification::connectionEnded(const Result& result) {
    if (!result.identified || result.inode == 0) return;
    lookup_->socketClosed(static_cast<uid_t>(result.uid), result.inode);
}

void PeerIdentification::identifyProcess(pid_t pid, std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache,
                                         ExecutorPtr replyTo, std::function<void(ApplicationIdentity)> completion) {
    pool_->submit(std::nullopt, [applications = applications_, pid, cache = std::move(bgAppFilterCache),
                                 replyTo = std::move(replyTo), completion = std::move(completion)]() mutable {
        auto identity = identify(*applications, pid, cache.get());
        replyTo->post([identity = std::move(identity), completion = std::move(completion)] { completion(identity); });
    });
}

}  // namespace kavlo
