#include "service/KavloService/Proxy/TLS/KeyPool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kavlo {

KeyPool::KeyPool(KeySource source, std::size_t workers, std::size_t stock) : source_(std::move(source)), stock_(stock) {
    workers = std::max<std::size_t>(workers, 1);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

KeyPool::~KeyPool() {
    {
        MutexLock lock(mutex_);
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
    {
        MutexLock lock(mutex_);
        if (!ready_.empty()) {
            tls::PrivateKey key = std::move(ready_.front());
            ready_.pop_front();
            changed_.notify_all();  // a worker refills the stock
            return key;
        }
    }
    // Waiting for a worker would serve the callers one by one at the workers' pace.
    tls::PrivateKey key = source_();
    if (key) {
        MutexLock lock(mutex_);
        if (resting_) {
            resting_ = false;
            changed_.notify_all();
        }
    }
    return key;
}

std::size_t KeyPool::stocked() const {
    MutexLock lock(mutex_);
    return ready_.size();
}

void KeyPool::raiseStock(std::size_t stock) {
    MutexLock lock(mutex_);
    if (stock <= stock_) return;
    stock_ = stock;
    changed_.notify_all();
}

void KeyPool::work() {
    pthread_setname_np(pthread_self(), "KavloKeyPool");
    // Linux keeps a nice value per thread; the stock is for later, the connections are now.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(nice + kBackgroundNice, 19));
    MutexLock lock(mutex_);
    for (;;) {
        changed_.wait(lock.native(), [this]() REQUIRES(mutex_) {
            return stopping_ || (!resting_ && ready_.size() + making_ < stock_);
        });
        if (stopping_) return;
        ++making_;
        lock.unlock();
        tls::PrivateKey key = source_();
        lock.lock();
        --making_;
        if (key) {
            ready_.push_back(std::move(key));
        } else {
            resting_ = true;
        }
    }
}

}  // namespace kavlo
