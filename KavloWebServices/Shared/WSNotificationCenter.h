#pragma once

// The XML client's result notifications: an in-process notification center. Observers run on
// the posting thread (the client's worker thread), inside post(), in the order they were added.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"

namespace kws {

class WSOperation;

class WSNotificationCenter {
public:
    // What an observer gets. (Not "WSNotification": that is a record class.)
    struct Notification {
        std::string name;
        std::shared_ptr<WSOperation> object;  // the finished operation; null for SessionRefreshFailed
    };
    using Handler = std::function<void(const Notification&)>;
    using ObserverId = std::uint64_t;

    // The process's center, which clients use unless they are given their own.
    static std::shared_ptr<WSNotificationCenter> defaultCenter();

    // Observes one name. The handler must not block the poster for long: it runs on the
    // client's worker thread.
    ObserverId addObserver(std::string name, Handler handler);
    // Once it returns, the handler is not called again (a call already running elsewhere
    // finishes).
    void removeObserver(ObserverId id);
    // Calls every observer of the name, outside the center's lock.
    void post(const std::string& name, std::shared_ptr<WSOperation> object);

private:
    struct Observer {
        ObserverId id;
        std::string name;
        Handler handler;
        std::atomic<bool> active{true};
        kavlo::RecursiveMutex callMutex;  // held while the handler runs, so removal can wait for it
    };

    kavlo::Mutex mutex_;
    ObserverId nextId_ GUARDED_BY(mutex_) = 1;
    std::vector<std::shared_ptr<Observer>> observers_ GUARDED_BY(mutex_);
};

}  // namespace kws
