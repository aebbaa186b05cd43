#include "platform/dispatch/DispatchTimer.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {
// A shorter repeat would keep an executor (and a test clock's advance) busy forever.
constexpr double kMinimumInterval = 0.001;
}  // namespace

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
    State(ClockPtr c, ExecutorPtr e, Handler h)
        : clock(std::move(c)), executor(std::move(e)), handler(std::make_shared<Handler>(std::move(h))) {}

    // Replaces the current schedule; returns the old handle to cancel outside the lock.
    TimerHandlePtr schedule(TimeBase b, double at, bool repeat, double every) {
        MutexLock lock(mutex);
        if (!alive) return nullptr;
        ++generation;
        base = b;
        deadline = at;
        repeating = repeat;
        interval = every;
        TimerHandlePtr old = std::move(pending);
        pending = arm();
        return old;
    }

    // Called with mutex held.
    TimerHandlePtr arm() REQUIRES(mutex) {
        auto fireTask = [weak = weak_from_this(), gen = generation] {
            if (auto self = weak.lock()) self->fire(gen);
        };
        if (base == TimeBase::Wall) return clock->callAtWallTime(deadline, executor, std::move(fireTask));
        return clock->callAfter(deadline - clock->monotonicNow(), executor, std::move(fireTask));
    }

    void fire(std::uint64_t gen) {
        std::shared_ptr<Handler> run;
        {
            MutexLock lock(mutex);
            if (!alive || gen != generation) return;
            if (repeating) {
                double now = base == TimeBase::Wall ? clock->wallNow() : clock->monotonicNow();
                double next = deadline + interval;
                if (next <= now) next = deadline + (std::floor((now - deadline) / interval) + 1) * interval;
                deadline = next;
                pending = arm();
            } else {
                pending = nullptr;
            }
            ++running;
            runningThread = std::this_thread::get_id();
            run = handler;
        }
        struct Done {
            State& state;
            ~Done() {
                MutexLock lock(state.mutex);
                --state.running;
                state.cv.notify_all();
            }
        } done{*this};
        (*run)();
    }

    TimerHandlePtr stop() {
        MutexLock lock(mutex);
        ++generation;
        return std::move(pending);
    }

    ClockPtr clock;
    ExecutorPtr executor;
    mutable Mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Handler> handler GUARDED_BY(mutex);
    bool alive GUARDED_BY(mutex) = true;
    std::uint64_t generation GUARDED_BY(mutex) = 0;
    TimerHandlePtr pending GUARDED_BY(mutex);
    TimeBase base GUARDED_BY(mutex) = TimeBase::Monotonic;
    double deadline GUARDED_BY(mutex) = 0;
    bool repeating GUARDED_BY(mutex) = false;
    double interval GUARDED_BY(mutex) = 0;
    int running GUARDED_BY(mutex) = 0;
    std::thread::id runningThread GUARDED_BY(mutex);
};

DispatchTimer::DispatchTimer(ClockPtr clock, ExecutorPtr executor, Handler handler)
    : state_(std::make_shared<State>(std::move(clock), std::move(executor), std::move(handler))) {}

DispatchTimer::~DispatchTimer() {
    TimerHandlePtr pending;
    std::shared_ptr<Handler> handler;
    {
        MutexLock lock(state_->mutex);
        state_->alive = false;
        ++state_->generation;
        pending = std::move(state_->pending);
        if (state_->running > 0 && state_->runningThread != std::this_thread::get_id()) {
            state_->cv.wait(lock.native(), [this]() REQUIRES(state_->mutex) { return state_->running == 0; });
        }
        // Let the handler's captures go now, not whenever the last queued callback does.
        handler = std::move(state_->handler);
    }
    if (pending) pending->cancel();
}

void DispatchTimer::scheduleAfter(double seconds, double /*leeway*/) {
    double at = state_->clock->monotonicNow() + (seconds > 0 ? seconds : 0);
    if (auto old = state_->schedule(TimeBase::Monotonic, at, false, 0)) old->cancel();
}

void DispatchTimer::scheduleAtWallTime(double unixTime, double /*leeway*/) {
    if (auto old = state_->schedule(TimeBase::Wall, unixTime, false, 0)) old->cancel();
}

void DispatchTimer::scheduleRepeating(double interval, double /*leeway*/, TimeBase base) {
    if (!(interval >= kMinimumInterval)) {
        log::warn("DispatchTimer: repeat interval ", interval, " s raised to ", kMinimumInterval, " s");
        interval = kMinimumInterval;
    }
    double now = base == TimeBase::Wall ? state_->clock->wallNow() : state_->clock->monotonicNow();
    if (auto old = state_->schedule(base, now + interval, true, interval)) old->cancel();
}

void DispatchTimer::cancel() {
    if (auto old = state_->stop()) old->cancel();
}

bool DispatchTimer::isScheduled() const {
    MutexLock lock(state_->mutex);
    return state_->pending != nullptr;
}

}  // namespace kavlo
