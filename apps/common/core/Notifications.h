#pragma once

// What screens observe of the bus: the service's notifications and the notifier's
// "kavlo.field.clicked", each under its sender rule, delivered on the GUI thread. A subscription
// ends with its object, so a screen that is replaced hears nothing more.

#include <functional>
#include <string>
#include <utility>

#include "platform/notify/DistributedNotificationCenter.h"

namespace kavlo::apps {

inline constexpr const char* kFieldClickedNotification = "kavlo.field.clicked";
inline constexpr const char* kStatusUIChangedNotification = "com.kavlo.KavloService.statusUIChanged";
inline constexpr const char* kStatusChangedNotification = "com.kavlo.KavloService.statusChanged";
inline constexpr const char* kParentModeUpdateNotification = "com.kavlo.service.parentmodeupdate";

// Ends an observation when destroyed (or reset).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = nullptr; }
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::move(other.cancel_);
            other.cancel_ = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

// What the screens observe through; a test gives a fake.
class NotificationSource {
public:
    using Handler = std::function<void(const Notification& note)>;
    virtual ~NotificationSource() = default;
    // A name only the service sends: taken from the trusted uid only.
    virtual Subscription observeService(const std::string& name, Handler handler) = 0;
    // A name users' programs send: taken from this process's own uid only.
    virtual Subscription observeOwnUser(const std::string& name, Handler handler) = 0;
};

}  // namespace kavlo::apps
