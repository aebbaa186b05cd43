#include "platform/dispatch/OffsetClock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "platform/dispatch/ScheduledCall.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

// Runs the underlying clock's callbacks on its own timer thread: they only pass the call on to
// its executor.
class InlineExecutor final : public Executor {
public:
    void post(Task task) override { task(); }
    void postAfter(std::chrono::nanoseconds delay, Task task) override {
        Clock::system()->callAfter(std::chrono::duration<double>(delay).count(), shared(), std::move(task));
    }
    bool isCurrent() const override { return false; }

    static std::shared_ptr<InlineExecutor> shared() {
        static auto* instance = new std::shared_ptr<InlineExecutor>(std::make_shared<InlineExecutor>());
        return *instance;
    }
};

}  // namespace

struct OffsetClock::Entry {
    Entry(bool w, double d, std::shared_ptr<ScheduledCall> c) : wall(w), deadline(d), call(std::move(c)) {}
    const bool wall;
    const double deadline;  // on this clock's axis (wall or monotonic)
    const std::shared_ptr<ScheduledCall> call;
    std::atomic<bool> fired{false};
    Mutex mutex;
    TimerHandlePtr armed GUARDED_BY(mutex);

    bool done() const { return fired.load() || call->isCancelled(); }
    // Takes the underlying timer out; the caller cancels it outside the lock.
    TimerHandlePtr disarm() {
        MutexLock lock(mutex);
        return std::exchange(armed, nullptr);
    }
};

namespace {

class OffsetHandle final : public TimerHandle {
public:
    explicit OffsetHandle(std::shared_ptr<OffsetClock::Entry> entry) : entry_(std::move(entry)) {}
    void cancel() override {
        entry_->call->cancel();
        if (TimerHandlePtr armed = entry_->disarm()) armed->cancel();
    }

private:
    std::shared_ptr<OffsetClock::Entry> entry_;
};

}  // namespace

OffsetClock::OffsetClock(ClockPtr base) : base_(base ? std::move(base) : Clock::system()) {}

OffsetClock::~OffsetClock() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        MutexLock lock(mutex_);
        entries.swap(entries_);
    }
    // A handle may outlive the clock; its underlying timer must not.
    for (const auto& e : entries) {
        if (TimerHandlePtr armed = e->disarm()) armed->cancel();
    }
}

double OffsetClock::offset() const {
    MutexLock lock(mutex_);
    return offset_;
}

double OffsetClock::wallNow() const { return base_->wallNow() + offset(); }

double OffsetClock::monotonicNow() const { return base_->monotonicNow() + offset(); }

TimerHandlePtr OffsetClock::callAfter(double seconds, ExecutorPtr executor, Task task) {
    return schedule(false, monotonicNow() + (seconds > 0 ? seconds : 0), std::move(executor), std::move(task));
}

TimerHandlePtr OffsetClock::callAtWallTime(double unixTime, ExecutorPtr executor, Task task) {
    return schedule(true, unixTime, std::move(executor), std::move(task));
}

TimerHandlePtr OffsetClock::schedule(bool wall, double deadline, ExecutorPtr executor, Task task) {
    if (!executor || !task) {
        log::error("OffsetClock: a timer without executor or task was refused");
        return ScheduledCall::inertHandle();
    }
    auto entry =
        std::make_shared<Entry>(wall, deadline, std::make_shared<ScheduledCall>(std::move(executor), std::move(task)));
    MutexLock lock(mutex_);
    std::erase_if(entries_, [](const auto& e) { return e->done(); });
    entries_.push_back(entry);
    arm(entry);
    return std::make_shared<OffsetHandle>(std::move(entry));
}

void OffsetClock::arm(const std::shared_ptr<Entry>& entry) {
    std::weak_ptr<Entry> weak = entry;
    Task fire = [weak] {
        auto e = weak.lock();
        if (!e) return;
        e->fired = true;
        e->call->post();
    };
    MutexLock lock(entry->mutex);
    if (entry->done()) return;
    // The underlying clock's time of the deadline at the current offset.
    entry->armed = entry->wall ? base_->callAtWallTime(entry->deadline - offset_, InlineExecutor::shared(), fire)
                               : base_->callAfter(entry->deadline - offset_ - base_->monotonicNow(),
                                                  InlineExecutor::shared(), fire);
}

void OffsetClock::advance(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    std::vector<TimerHandlePtr> superseded;
    {
        MutexLock lock(mutex_);
        offset_ += seconds;
        std::erase_if(entries_, [](const auto& e) { return e->done(); });
        // In the order they were scheduled, so the underlying clock keeps ties in that order.
        for (const auto& e : entries_) {
            if (TimerHandlePtr old = e->disarm()) superseded.push_back(std::move(old));
            arm(e);
        }
    }
    // Cancelled after the new ones are armed; one that fired meanwhile posted its call already,
    // and a call posts once.
    for (const auto& old : superseded) old->cancel();
}

std::size_t OffsetClock::pendingCount() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done(); }));
}

}  // namespace kavlo
