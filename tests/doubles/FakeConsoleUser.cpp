#include "tests/doubles/FakeConsoleUser.h"

namespace kavlo {

std::optional<ConsoleUserInfo> FakeConsoleUser::current() const {
    std::lock_guard lock(mutex_);
    ++currentCount_;
    return user_;
}

OptError FakeConsoleUser::startMonitoring(ExecutorPtr executor, ChangeHandler handler) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = startHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    ++startCount_;
    if (monitorError_) return monitorError_;
    if (handler_)
        return Error::make(kConsoleUserErrorDomain, kAlreadyMonitoring, "The console user is already watched");
    executor_ = std::move(executor);
    handler_ = std::move(handler);
    return std::nullopt;
}

void FakeConsoleUser::stopMonitoring() {
    std::lock_guard lock(mutex_);
    executor_.reset();
    handler_ = nullptr;
}

void FakeConsoleUser::setCurrent(std::optional<ConsoleUserInfo> user, bool notify) {
    {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    if (notify) notifyChange();
}

void FakeConsoleUser::setCurrentName(const std::optional<std::string>& name, bool notify) {
    std::optional<ConsoleUserInfo> user;
    if (name) user = ConsoleUserInfo{*name, 1000};
    setCurrent(std::move(user), notify);
}

void FakeConsoleUser::notifyChange() {
    ExecutorPtr executor;
    ChangeHandler handler;
    {
        std::lock_guard lock(mutex_);
        executor = executor_;
        handler = handler_;
    }
    if (executor && handler) executor->post(handler);
}

void FakeConsoleUser::setMonitorError(OptError error) {
    std::lock_guard lock(mutex_);
    monitorError_ = std::move(error);
}

void FakeConsoleUser::setStartHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    startHook_ = std::move(hook);
}

bool FakeConsoleUser::isMonitoring() const {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
}

int FakeConsoleUser::startCount() const {
    std::lock_guard lock(mutex_);
    return startCount_;
}

int FakeConsoleUser::currentCount() const {
    std::lock_guard lock(mutex_);
    return currentCount_;
}

}  // namespace kavlo
