#include "tests/doubles/FakeReachability.h"

#include <utility>

namespace kavlo {

void FakeReachability::start(ExecutorPtr executor, ChangeHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    executor_ = std::move(executor);
    handler_ = std::move(handler);
}

void FakeReachability::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    handler_ = nullptr;
}

int FakeReachability::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

bool FakeReachability::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ && !stopped_;
}

void FakeReachability::setStatus(int status) {
    ExecutorPtr executor;
    ChangeHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == status) return;
        status_ = status;
        if (!started_ || stopped_) return;
        executor = executor_;
        handler = handler_;
    }
    if (executor && handler) executor->post([handler, status] { handler(status); });
}

}  // namespace kavlo
