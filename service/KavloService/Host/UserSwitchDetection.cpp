#include "service/KavloService/Host/UserSwitchDetection.h"

#include <algorithm>
#include <mutex>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

// The macOS login window's console user; kept so that a layer that reports it counts as nobody.
std::optional<std::string> consoleUserName(const ConsoleUser& consoleUser) {
    auto name = consoleUser.currentUserName();
    if (name && *name == "loginwindow") return std::nullopt;
    return name;
}

std::string nameText(const std::optional<std::string>& name) { return name ? *name : "(null)"; }

}  // namespace

struct UserSwitchDetection::Core : std::enable_shared_from_this<UserSwitchDetection::Core> {
    Core(UserSwitchDelegate* d, ConsoleUserPtr user, ClockPtr c)
        : delegate(d),
          consoleUser(user ? std::move(user) : ConsoleUser::create()),
          clock(c ? std::move(c) : Clock::system()),
          taskQueue(DispatchQueue::create(kTaskQueueName)),
          notificationQueue(DispatchQueue::create(kNotificationQueueName)) {}

    // Runs on the task queue. True when `name` differs from the remembered user (then it is
    // remembered instead).
    bool replaceCurrent(const std::optional<std::string>& name) {
        MutexLock lock(mutex);
        if (current == name) return false;
        current = name;
        return true;
    }

    void report(const std::optional<std::string>& name) {
        if (auto* d = delegate.load()) d->didUserSwitch(name);
    }

    // Both ways read the console user on the task queue, when they compare: a reading taken
    // earlier on another thread could be older than one compared in between.
    void routineCheck() {
        auto name = consoleUserName(*consoleUser);
        if (!replaceCurrent(name)) return;
        log::verbose("UserSwitch: Routine Check - New Console User:", nameText(name));
        report(name);
    }

    void notifiedCheck() {
        auto name = consoleUserName(*consoleUser);
        if (!replaceCurrent(name)) return;
        log::verbose("UserSwitch: New Console User:", nameText(name));
        report(name);
    }

    // Remembers the console user without telling anybody (the watch's start).
    void takeCurrent(bool watching) {
        auto name = consoleUserName(*consoleUser);
        replaceCurrent(name);
        if (watching) {
            log::verbose("UserSwitch: Current console user:", nameText(name));
        } else {
            log::verbose("UserSwitch: Current console user: ", nameText(name), " (no callback)");
        }
    }

    // On the notification queue.
    void setUpNotification() {
        std::weak_ptr<Core> weak = weak_from_this();
        OptError error = consoleUser->startMonitoring(notificationQueue, [weak] {
            log::verbose("UserSwitch: Console user changed");
            auto self = weak.lock();
            if (!self) {
                log::error("UserSwitch: No context, do nothing!");
                return;
            }
            self->taskQueue->post([weak] {
                if (auto core = weak.lock()) core->notifiedCheck();
            });
        });
        if (error) {
            if (error->domain == kConsoleUserErrorDomain && error->code == ConsoleUser::kWatchUnavailable) {
                log::error("UserSwitch: Unable to set notification key");
            } else {
                log::error("UserSwitch: Unable to create run loop source");
            }
            log::info("UserSwitch: console-user watch unavailable (", error->localizedDescription(),
                      "); checking every ", kPollingPeriod, " s");
        }
        const bool watching = !error;
        notificationEnabled.store(watching);
        taskQueue->post([weak, watching] {
            if (auto core = weak.lock()) core->takeCurrent(watching);
        });
    }

    void shutdown() {
        consoleUser->stopMonitoring();
        notificationQueue->shutdown();
        taskQueue->shutdown();
        // The set-up may have been queued behind the shutdown's start; a watch it made is undone.
        consoleUser->stopMonitoring();
    }

    std::atomic<UserSwitchDelegate*> delegate;
    const ConsoleUserPtr consoleUser;
    const ClockPtr clock;
    const DispatchQueuePtr taskQueue;
    const DispatchQueuePtr notificationQueue;

    std::atomic<bool> notificationEnabled{true};
    std::atomic<double> lastSyncTime{0};

    mutable Mutex mutex;
    std::optional<std::string> current GUARDED_BY(mutex);
    RequestUpdateBlock syncUpdate GUARDED_BY(mutex);
};

UserSwitchDetection::UserSwitchDetection(UserSwitchDelegate* delegate, ConsoleUserPtr consoleUser, ClockPtr clock)
    : core_(std::make_shared<Core>(delegate, std::move(consoleUser), std::move(clock))) {
    core_->notificationQueue->post([weak = std::weak_ptr<Core>(core_)] {
        if (auto core = weak.lock()) core->setUpNotification();
    });
}

UserSwitchDetection::~UserSwitchDetection() { core_->shutdown(); }

void UserSwitchDetection::performCheck() {
    if (core_->taskQueue->isCurrent()) {
        core_->routineCheck();
        return;
    }
    core_->taskQueue->sync([core = core_] { core->routineCheck(); });
}

void UserSwitchDetection::setRequestUpdateBlock(RequestUpdateBlock block) {
    // Kept for the protocol; the detector's period changes only once and the next plan takes it.
    MutexLock lock(core_->mutex);
    core_->syncUpdate = std::move(block);
}

double UserSwitchDetection::nextSyncInterval() {
    const double period = core_->notificationEnabled.load() ? kNotifyingPeriod : kPollingPeriod;
    const double due = core_->lastSyncTime.load() + period;
    const double now = core_->clock->absoluteNow();
    if (now >= due) return 0;
    // A wall clock set back would otherwise put the next check off by the time it went back.
    return std::min(due - now, period);
}

void UserSwitchDetection::sync() {
    core_->lastSyncTime.store(core_->clock->absoluteNow());
    core_->taskQueue->post([weak = std::weak_ptr<Core>(core_)] {
        if (auto core = weak.lock()) core->routineCheck();
    });
}

UserSwitchDelegate* UserSwitchDetection::delegate() const { return core_->delegate.load(); }
void UserSwitchDetection::setDelegate(UserSwitchDelegate* delegate) { core_->delegate.store(delegate); }
bool UserSwitchDetection::notificationEnabled() const { return core_->notificationEnabled.load(); }
double UserSwitchDetection::lastSyncTime() const { return core_->lastSyncTime.load(); }

std::optional<std::string> UserSwitchDetection::currentConsoleUser() const {
    MutexLock lock(core_->mutex);
    return core_->current;
}

const DispatchQueuePtr& UserSwitchDetection::taskQueue() const { return core_->taskQueue; }
const DispatchQueuePtr& UserSwitchDetection::notificationQueue() const { return core_->notificationQueue; }

}  // namespace kavlo
