#include <algorithm>
#include <condition_variable>

#include "platform/dispatch/ScheduledCall.h"
#include "platform/log/Log.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {

namespace {

// Deadlines this close to the target count as reached, so sums of decimal intervals fire.
constexpr double kEpsilon = 1e-6;

class ManualHandle : public TimerHandle {
public:
    explicit ManualHandle(std::shared_ptr<ScheduledCall> call) : call_(std::move(call)) {}
    void cancel() override { call_->cancel(); }

private:
    std::shared_ptr<ScheduledCall> call_;
};

// Set once the posted callback has run or was dropped.
struct Latch {
    Mutex mutex;
    std::condition_variable cv;
    bool done GUARDED_BY(mutex) = false;

    void wait() {
        MutexLock lock(mutex);
        cv.wait(lock.native(), [this]() REQUIRES(mutex) { return done; });
    }
};

struct LatchToken {
    explicit LatchToken(std::shared_ptr<Latch> l) : latch(std::move(l)) {}
    ~LatchToken() {
        MutexLock lock(latch->mutex);
        latch->done = true;
        latch->cv.notify_all();
    }
    LatchToken(const LatchToken&) = delete;
    LatchToken& operator=(const LatchToken&) = delete;
    std::shared_ptr<Latch> latch;
};

}  // namespace

struct ManualClock::Entry {
    bool wall;
    double deadline;
    std::uint64_t seq;
    std::shared_ptr<ScheduledCall> call;
};

ManualClock::ManualClock(double wallStart, double monotonicStart) : wall_(wallStart), mono_(monotonicStart) {}

ManualClock::~ManualClock() = default;

double ManualClock::wallNow() const {
    MutexLock lock(mutex_);
    return wall_;
}

double ManualClock::monotonicNow() const {
    MutexLock lock(mutex_);
    return mono_;
}

TimerHandlePtr ManualClock::callAfter(double seconds, ExecutorPtr executor, Task task) {
    MutexLock lock(mutex_);
    double deadline = mono_ + (seconds > 0 ? seconds : 0);
    return schedule(false, deadline, std::move(executor), std::move(task));
}

TimerHandlePtr ManualClock::callAtWallTime(double unixTime, ExecutorPtr executor, Task task) {
    MutexLock lock(mutex_);
    return schedule(true, unixTime, std::move(executor), std::move(task));
}

// Called with mutex_ held.
TimerHandlePtr ManualClock::schedule(bool wall, double deadline, ExecutorPtr executor, Task task) {
    if (!executor || !task) {
        log::error("ManualClock: a timer without executor or task was refused");
        return ScheduledCall::inertHandle();
    }
    auto call = std::make_shared<ScheduledCall>(std::move(executor), std::move(task));
    entries_.push_back(std::make_shared<Entry>(Entry{wall, deadline, nextSeq_++, call}));
    return std::make_shared<ManualHandle>(std::move(call));
}

std::shared_ptr<ManualClock::Entry> ManualClock::takeNextDue(bool wallOnly, double targetMono) {
    MutexLock lock(mutex_);
    std::erase_if(entries_, [](const auto& e) { return e->call->isCancelled(); });
    auto best = entries_.end();
    double bestAt = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = **it;
        if (wallOnly && !e.wall) continue;
        // Where the deadline lies on the monotonic axis, with both clocks moving together.
        double at = e.wall ? mono_ + (e.deadline - wall_) : e.deadline;
        bool due = wallOnly ? e.deadline <= wall_ + kEpsilon : at <= targetMono + kEpsilon;
        if (!due) continue;
        if (best == entries_.end() || at < bestAt || (at == bestAt && e.seq < (*best)->seq)) {
            best = it;
            bestAt = at;
        }
    }
    if (best == entries_.end()) return nullptr;
    std::shared_ptr<Entry> entry = *best;
    entries_.erase(best);
    if (!wallOnly) {
        // Stand at the deadline while the callback runs.
        double step = entry->wall ? entry->deadline - wall_ : entry->deadline - mono_;
        if (step > 0) {
            mono_ += step;
            wall_ += step;
            if (entry->wall) wall_ = entry->deadline;
            else mono_ = entry->deadline;
        }
    }
    return entry;
}

void ManualClock::fire(const std::shared_ptr<Entry>& entry) {
    ExecutorPtr executor = entry->call->executor();
    if (!executor) return;  // cancelled meanwhile
    bool wait = !executor->isCurrent();
    executor = nullptr;
    auto latch = std::make_shared<Latch>();
    bool posted = entry->call->post(std::make_shared<LatchToken>(latch));
    if (posted && wait) latch->wait();
}

void ManualClock::advance(double seconds) {
    MutexLock advancing(advanceMutex_);
    if (!(seconds > 0)) seconds = 0;
    double target;
    {
        MutexLock lock(mutex_);
        target = mono_ + seconds;
    }
    while (auto entry = takeNextDue(false, target)) fire(entry);
    MutexLock lock(mutex_);
    if (mono_ < target) {
        wall_ += target - mono_;
        mono_ = target;
    }
}

void ManualClock::setWallTime(double unixTime) {
    MutexLock advancing(advanceMutex_);
    {
        MutexLock lock(mutex_);
        wall_ = unixTime;
    }
    while (auto entry = takeNextDue(true, 0)) fire(entry);
}

std::uint64_t ManualClock::scheduledCount() const {
    MutexLock lock(mutex_);
    return nextSeq_;
}

std::size_t ManualClock::pendingCount() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->call->isCancelled(); }));
}

std::vector<double> ManualClock::pendingDelays() const {
    std::vector<double> delays;
    {
        MutexLock lock(mutex_);
        for (const auto& e : entries_) {
            if (!e->call->isCancelled()) delays.push_back(e->deadline - (e->wall ? wall_ : mono_));
        }
    }
    std::sort(delays.begin(), delays.end());
    return delays;
}

}  // namespace kavlo
