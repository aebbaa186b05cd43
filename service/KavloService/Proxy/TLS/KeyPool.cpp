#include "service/KavloService/Proxy/TLS/KeyPool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace kavlo {

KeyPool::KeyPool(KeySource source, std::size_t workers, std::size_t stock) : source_(std::move(source)), stock_(stock) {
    workers = std::max<std::size_t>(workers, 1);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

KeyPool::~KeyPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
}

std::size_t KeyPool::defaultWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 4, 1, 4);
}

tls::PrivateKey KeyPool::take() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --waiting_;
    if (ready_.empty()) return {};
    tls::PrivateKey key = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();  // a worker refills the stock
    return key;
}

std::size_t KeyPool::stocked() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
}

void KeyPool::work() {
    pthread_setname_np(pthread_self(), "KavloKeyPool");
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || ready_.size() + making_ < stock_ + waiting_; });
        if (stopping_) return;
        ++making_;
        lock.unlock();
        tls::PrivateKey key = source_();
        lock.lock();
        --making_;
        // A failed key goes out too: the caller reports it, and a source that keeps failing
        // does not spin here.
        ready_.push_back(std::move(key));
        changed_.notify_all();
        if (!ready_.back()) {
            changed_.wait(lock, [this] { return stopping_ || waiting_ > ready_.size(); });
        }
    }
}

}  // namespace kavlo
