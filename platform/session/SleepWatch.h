#pragma once

// The computer going to sleep and waking up, from logind's PrepareForSleep(b start) signal on
// org.freedesktop.login1.Manager: true before it sleeps, false once it woke. One thread owns the
// bus connection and posts the handlers on the given executor. Only a signal sent by the owner
// of org.freedesktop.login1 with the trusted uid counts; any other is dropped.
//
// Without a bus or logind nothing is reported: callers that must not miss a sleep also look at
// suspendedSeconds(), which grows by the time spent asleep.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

inline constexpr const char* kSleepWatchErrorDomain = "KavloSleepWatchErrorDomain";

struct SleepWatchOptions {
    // D-Bus address ("unix:path=..."); empty means the system bus.
    std::string busAddress;
    // logind runs as root.
    uid_t trustedUid = 0;
};

struct SleepWatchHandlers {
    std::function<void()> willSleep;
    std::function<void()> didWake;
};

class SleepWatch {
public:
    enum ErrorCode : std::int64_t {
        kNoBus = 1,  // the bus could not be reached or the match not added
    };

    SleepWatch(SleepWatchOptions options, ExecutorPtr executor, SleepWatchHandlers handlers);
    // Stops the watch; no handler is posted once it returns.
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // Connects and starts watching; an error (logged) when the bus cannot be used. Once only.
    OptError start();
    void stop();
    bool isWatching() const;

    // This boot's identity (/proc/sys/kernel/random/boot_id), "" when unreadable.
    static std::string bootId();
    // Seconds spent asleep since boot: CLOCK_BOOTTIME less CLOCK_MONOTONIC.
    static double suspendedSeconds();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavlo
