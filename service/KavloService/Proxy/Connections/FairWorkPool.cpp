#include "service/KavloService/Proxy/Connections/FairWorkPool.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <utility>

namespace kavlo {

FairWorkPool::FairWorkPool(std::size_t threads)
    : perUser_(std::max<std::size_t>(1, threads / 2)), workers_(std::max<std::size_t>(1, threads)) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] {
            const std::string name = "PeerIdentify" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.c_str());
            work();
        });
    }
}

FairWorkPool::~FairWorkPool() { shutdown(); }

void FairWorkPool::submit(std::optional<uid_t> user, Task job) {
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

void FairWorkPool::submitLookup(Task job) {
    {
        MutexLock lock(mutex_);
        if (stopped_) return;
        lookups_.push_back(std::move(job));
    }
    wake_.notify_one();
}

bool FairWorkPool::runNow(uid_t user) {
    MutexLock lock(mutex_);
    if (stopped_ || !lookups_.empty() || !turns_.empty() || byUser_.count(user) || runningFor(user) >= perUser_)
        return false;
    ++running_[user];
    return true;
}

void FairWorkPool::finished(uid_t user) {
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

void FairWorkPool::shutdown() {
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

std::size_t FairWorkPool::runningFor(uid_t user) const {
    auto it = running_.find(user);
    return it == running_.end() ? 0 : it->second;
}

void FairWorkPool::work() {
    std::vector<Task> lookups;
    for (;;) {
        bool moreLookups = false;
        Task job;
        std::optional<uid_t> user;
        {
            MutexLock lock(mutex_);
            wake_.wait(lock.native(), [this]() REQUIRES(mutex_) {
                return stopped_ || !lookups_.empty() || !anyone_.empty() || !turns_.empty();
            });
            if (stopped_) return;
            const bool otherWork = !turns_.empty() || !anyone_.empty();
            if (!lookups_.empty() && (!lookupLast_ || !otherWork)) {
                // Several at once: a burst's look-ups then keep pace with its accepts even
                // while every other pick goes to the slower steps. A worker's share of what
                // waits, so a page's few dozen still spread over the workers.
                lookupLast_ = true;
                const std::size_t n =
                    std::min({lookups_.size(), kLookupBatch, (lookups_.size() + workers_ - 1) / workers_});
                for (std::size_t i = 0; i < n; ++i) {
                    lookups.push_back(std::move(lookups_.front()));
                    lookups_.pop_front();
                }
                moreLookups = !lookups_.empty();
            } else {
                lookupLast_ = false;
                userLast_ = !userLast_;
                if (!turns_.empty() && (userLast_ || anyone_.empty())) {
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
        }
        if (!lookups.empty()) {
            // Another worker takes the next batch meanwhile.
            if (moreLookups) wake_.notify_one();
            for (Task& lookup : lookups) {
                lookup();
                lookup = nullptr;
            }
            lookups.clear();
            continue;
        }
        job();
        job = nullptr;
        if (user) finished(*user);
    }
}

}  // namespace kavlo
