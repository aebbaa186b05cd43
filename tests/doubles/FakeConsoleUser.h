#pragma once

// A ConsoleUser whose answers a test sets. setCurrent() also tells the watcher, the way the
// monitor does, unless the test asks for a silent change (a change the watch misses).

#include <mutex>

#include "platform/session/ConsoleUser.h"

namespace kavlo {

class FakeConsoleUser final : public ConsoleUser {
public:
    std::optional<ConsoleUserInfo> current() const override;
    OptError startMonitoring(ExecutorPtr executor, ChangeHandler handler) override;
    void stopMonitoring() override;

    // Sets the console user; with `notify` the watcher's handler is posted as the monitor would.
    void setCurrent(std::optional<ConsoleUserInfo> user, bool notify = true);
    void setCurrentName(const std::optional<std::string>& name, bool notify = true);
    // Posts the watcher's handler without a change (a spurious wake-up).
    void notifyChange();
    // The next startMonitoring fails with this error (none: succeeds).
    void setMonitorError(OptError error);
    // Runs at the start of every startMonitoring, before anything else (a test can hold the
    // watch's set-up there).
    void setStartHook(std::function<void()> hook);

    bool isMonitoring() const;
    int startCount() const;
    int currentCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<ConsoleUserInfo> user_;
    OptError monitorError_;
    std::function<void()> startHook_;
    ExecutorPtr executor_;
    ChangeHandler handler_;
    int startCount_ = 0;
    mutable int currentCount_ = 0;
};

}  // namespace kavlo
