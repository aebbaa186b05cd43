#include "service/KavloService/Proxy/Filtering/UpstreamPool.h"

#include <iterator>
#include <utility>
#include <vector>

namespace kavlo {

UpstreamPool::UpstreamPool(ClockPtr clock, std::size_t perTarget, double maxIdle)
    : clock_(clock ? std::move(clock) : Clock::system()), perTarget_(perTarget), maxIdle_(maxIdle) {}

void UpstreamPool::prune(std::deque<Idle>& idle, double now, std::vector<AsyncSocketPtr>& gone) {
    std::erase_if(idle, [&](Idle& entry) {
        if (entry.socket->isConnected() && now - entry.since < maxIdle_) return false;
        gone.push_back(std::move(entry.socket));
        return true;
    });
}

AsyncSocketPtr UpstreamPool::take(const std::string& target, const ExecutorPtr& near) {
    std::vector<AsyncSocketPtr> gone;  // closed outside the lock
    AsyncSocketPtr found;
    {
        MutexLock lock(mutex_);
        auto it = idle_.find(target);
        if (it == idle_.end()) return nullptr;
        std::deque<Idle>& idle = it->second;
        prune(idle, clock_->monotonicNow(), gone);
        if (!idle.empty()) {
            auto pick = std::prev(idle.end());
            if (near) {
                for (auto r = idle.rbegin(); r != idle.rend(); ++r) {
                    if (r->socket->sharesThreadWith(near)) {
                        pick = std::prev(r.base());
                        break;
                    }
                }
            }
            found = std::move(pick->socket);
            idle.erase(pick);
        }
        if (it->second.empty()) idle_.erase(it);
    }
    for (const AsyncSocketPtr& socket : gone) socket->disconnect();
    return found;
}

void UpstreamPool::give(const std::string& target, AsyncSocketPtr socket) {
    if (!socket) return;
    socket->setDelegate(nullptr, nullptr);
    if (!socket->isConnected()) return;
    std::vector<AsyncSocketPtr> gone;
    {
        MutexLock lock(mutex_);
        std::deque<Idle>& idle = idle_[target];
        const double now = clock_->monotonicNow();
        prune(idle, now, gone);
        idle.push_back(Idle{std::move(socket), now});
        if (idle.size() > perTarget_) {
            gone.push_back(std::move(idle.front().socket));
            idle.pop_front();
        }
    }
    for (const AsyncSocketPtr& s : gone) s->disconnect();
}

std::size_t UpstreamPool::idleCount() const {
    MutexLock lock(mutex_);
    std::size_t n = 0;
    for (const auto& [target, idle] : idle_) n += idle.size();
    return n;
}

}  // namespace kavlo
