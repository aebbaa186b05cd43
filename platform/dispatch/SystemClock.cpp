// The real clock. One thread waits (epoll) on two timerfds for every timer in the process: a
// CLOCK_MONOTONIC one for relative deadlines and a CLOCK_REALTIME one, absolute and cancelled
// when the clock is set, for wall deadlines, so a wall timer keeps to the calendar across
// clock changes and suspend. Callbacks are posted to their executors, never run here.

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ScheduledCall.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

double nowOn(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An absolute expiry for timerfd_settime; never all zero, which would disarm.
itimerspec expiryAt(double seconds) {
    itimerspec spec{};
    if (!(seconds > 0)) seconds = 1e-9;
    double whole = std::floor(seconds);
    spec.it_value.tv_sec = static_cast<time_t>(whole);
    long nanos = static_cast<long>((seconds - whole) * 1e9);
    if (nanos >= 1000000000L) nanos = 999999999L;
    if (nanos < 0) nanos = 0;
    spec.it_value.tv_nsec = nanos;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    return spec;
}

void drain(int fd) {
    std::uint64_t value;
    // A wall timerfd answers ECANCELED after a clock change; either way we re-evaluate.
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {}
}

class SystemClock;

struct SystemEntry {
    SystemClock* owner;  // the system clock lives as long as the process
    bool wall;
    double deadline;
    std::uint64_t seq;
    std::shared_ptr<ScheduledCall> call;
};

using Key = std::pair<double, std::uint64_t>;
using TimerMap = std::map<Key, std::shared_ptr<SystemEntry>>;

class SystemClock final : public Clock {
public:
    SystemClock();

    double wallNow() const override { return nowOn(CLOCK_REALTIME); }
    double monotonicNow() const override { return nowOn(CLOCK_MONOTONIC); }
    TimerHandlePtr callAfter(double seconds, ExecutorPtr executor, Task task) override {
        return schedule(false, monotonicNow() + (seconds > 0 ? seconds : 0), std::move(executor), std::move(task));
    }
    TimerHandlePtr callAtWallTime(double unixTime, ExecutorPtr executor, Task task) override {
        return schedule(true, unixTime, std::move(executor), std::move(task));
    }

    void remove(const SystemEntry& entry) {
        MutexLock lock(mutex_);
        TimerMap& map = entry.wall ? wall_ : mono_;
        auto it = map.find(Key{entry.deadline, entry.seq});
        if (it != map.end() && it->second.get() == &entry) map.erase(it);
    }

private:
    TimerHandlePtr schedule(bool wall, double deadline, ExecutorPtr executor, Task task);
    void run();
    void wake();
    void arm(int fd, const TimerMap& map, int flags, double& armed) REQUIRES(mutex_);

    int epoll_ = -1;
    int monoFd_ = -1;
    int wallFd_ = -1;
    int wakeFd_ = -1;
    Mutex mutex_;
    std::uint64_t nextSeq_ GUARDED_BY(mutex_) = 0;
    TimerMap mono_ GUARDED_BY(mutex_);
    TimerMap wall_ GUARDED_BY(mutex_);
    // The deadlines the two timer descriptors hold now (infinity: disarmed). A cancelled timer
    // stays armed until it passes, so a new timer that is later than it needs no wake-up: every
    // socket operation schedules and cancels its time-out, and waking the timer thread for each
    // cost a thread switch per read and write.
    double armedMono_ GUARDED_BY(mutex_) = std::numeric_limits<double>::infinity();
    double armedWall_ GUARDED_BY(mutex_) = std::numeric_limits<double>::infinity();
};

class SystemHandle final : public TimerHandle {
public:
    explicit SystemHandle(std::shared_ptr<SystemEntry> entry) : entry_(std::move(entry)) {}
    void cancel() override {
        entry_->call->cancel();
        entry_->owner->remove(*entry_);
    }

private:
    std::shared_ptr<SystemEntry> entry_;
};

[[noreturn]] void fatal(const char* what) {
    log::error("SystemClock: ", what, " failed: ", std::strerror(errno));
    log::flush();
    std::abort();
}

SystemClock::SystemClock() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    monoFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    wallFd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || monoFd_ < 0 || wallFd_ < 0 || wakeFd_ < 0) fatal("creating the timer descriptors");
    for (int fd : {monoFd_, wallFd_, wakeFd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) fatal("epoll_ctl");
    }
    // The clock is never destroyed, so the thread may run until the process ends.
    std::thread([this] { run(); }).detach();
}

TimerHandlePtr SystemClock::schedule(bool wall, double deadline, ExecutorPtr executor, Task task) {
    if (!executor || !task) {
        log::error("SystemClock: a timer without executor or task was refused");
        return ScheduledCall::inertHandle();
    }
    if (std::isnan(deadline)) deadline = 0;  // fires at once rather than breaking the order
    auto entry = std::make_shared<SystemEntry>();
    entry->owner = this;
    entry->wall = wall;
    entry->deadline = deadline;
    entry->call = std::make_shared<ScheduledCall>(std::move(executor), std::move(task));
    bool earliest;
    {
        MutexLock lock(mutex_);
        entry->seq = nextSeq_++;
        TimerMap& map = wall ? wall_ : mono_;
        map.emplace(Key{deadline, entry->seq}, entry);
        earliest = deadline < (wall ? armedWall_ : armedMono_);
    }
    // Only a deadline before the armed one changes what the timer thread must arm.
    if (earliest) wake();
    return std::make_shared<SystemHandle>(std::move(entry));
}

void SystemClock::wake() {
    std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

// Called with mutex_ held, from the timer thread only.
void SystemClock::arm(int fd, const TimerMap& map, int flags, double& armed) {
    itimerspec spec{};
    armed = std::numeric_limits<double>::infinity();
    if (!map.empty()) {
        spec = expiryAt(map.begin()->first.first);
        armed = map.begin()->first.first;
    } else {
        flags = 0;
    }
    if (timerfd_settime(fd, flags, &spec, nullptr) < 0) {
        // ECANCELED: the clock was set between our read and this call; the next wait sees it.
        if (errno != ECANCELED) log::error("SystemClock: timerfd_settime failed: ", std::strerror(errno));
    }
}

void SystemClock::run() {
    pthread_setname_np(pthread_self(), "KavloTimers");
    std::vector<std::pair<double, std::shared_ptr<SystemEntry>>> due;
    for (;;) {
        {
            MutexLock lock(mutex_);
            double mono = monotonicNow();
            double wall = wallNow();
            while (!mono_.empty() && mono_.begin()->first.first <= mono) {
                due.emplace_back(mono_.begin()->first.first, std::move(mono_.begin()->second));
                mono_.erase(mono_.begin());
            }
            while (!wall_.empty() && wall_.begin()->first.first <= wall) {
                // Placed on the monotonic axis so both kinds post in one deadline order.
                due.emplace_back(mono + (wall_.begin()->first.first - wall), std::move(wall_.begin()->second));
                wall_.erase(wall_.begin());
            }
            arm(monoFd_, mono_, TFD_TIMER_ABSTIME, armedMono_);
            arm(wallFd_, wall_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, armedWall_);
        }
        std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (a.first == b.first && a.second->seq < b.second->seq);
        });
        // Post outside the lock: an executor may run the task inline, and it may schedule.
        for (auto& [at, entry] : due) entry->call->post();
        due.clear();

        epoll_event events[3];
        int n = epoll_wait(epoll_, events, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal("epoll_wait");
        }
        for (int i = 0; i < n; ++i) drain(events[i].data.fd);
    }
}

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    // Made once and never destroyed: timers may be scheduled and cancelled during exit.
    static auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *instance;
}

}  // namespace kavlo
