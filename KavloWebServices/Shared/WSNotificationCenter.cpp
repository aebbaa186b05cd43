#include "KavloWebServices/Shared/WSNotificationCenter.h"

#include <algorithm>
#include <thread>

#include "platform/log/Log.h"

namespace kws {

namespace {
thread_local const void* tlRunningObserver = nullptr;
}

std::shared_ptr<WSNotificationCenter> WSNotificationCenter::defaultCenter() {
    static const std::shared_ptr<WSNotificationCenter> center = std::make_shared<WSNotificationCenter>();
    return center;
}

WSNotificationCenter::ObserverId WSNotificationCenter::addObserver(std::string name, Handler handler) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->handler = std::move(handler);
    kavlo::MutexLock lock(mutex_);
    observer->id = nextId_++;
    observers_.push_back(observer);
    return observer->id;
}

void WSNotificationCenter::removeObserver(ObserverId id) {
    std::shared_ptr<Observer> removed;
    {
        kavlo::MutexLock lock(mutex_);
        auto it = std::find_if(observers_.begin(), observers_.end(), [id](const auto& o) { return o->id == id; });
        if (it == observers_.end()) return;
        removed = *it;
        observers_.erase(it);
    }
    removed->active = false;
    // Wait for a call running on another thread; a handler removing itself does not wait.
    if (tlRunningObserver != removed.get()) kavlo::RecursiveMutexLock wait(removed->callMutex);
}

void WSNotificationCenter::post(const std::string& name, std::shared_ptr<WSOperation> object) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        kavlo::MutexLock lock(mutex_);
        for (const auto& o : observers_) {
            if (o->name == name) matching.push_back(o);
        }
    }
    Notification note{name, std::move(object)};
    for (const auto& o : matching) {
        kavlo::RecursiveMutexLock running(o->callMutex);
        if (!o->active) continue;
        const void* previous = tlRunningObserver;
        tlRunningObserver = o.get();
        try {
            o->handler(note);
        } catch (...) {
            kavlo::log::error("WSNotificationCenter: an observer of ", name, " threw");
        }
        tlRunningObserver = previous;
    }
}

}  // namespace kws
