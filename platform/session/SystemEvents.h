#pragma once

// The three system events the service follows: a local account was removed, the wall clock was
// set, the time zone changed. One thread watches them (inotify on the folders of the passwd
// file and of the zone file, since tools replace both by rename; a CLOCK_REALTIME timerfd armed
// with cancel-on-set for the clock) and posts the handlers on the given executor.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

class Deployment;

inline constexpr const char* kSystemEventsErrorDomain = "KavloSystemEventsErrorDomain";

struct SystemEventsOptions {
    std::string passwdFile = "/etc/passwd";
    std::string localtimeFile = "/etc/localtime";
    bool watchClock = true;

    // KAVLO_PASSWD_FILE and KAVLO_LOCALTIME_FILE.
    static SystemEventsOptions fromDeployment(const Deployment& deployment);
};

struct SystemEventHandlers {
    // The uids that left the passwd file, ascending; never empty.
    std::function<void(const std::vector<uid_t>& removedUids)> userRemoved;
    std::function<void()> clockChanged;
    // Runs after the process has re-read the zone.
    std::function<void()> timeZoneChanged;
};

class SystemEvents {
public:
    enum ErrorCode : std::int64_t {
        kWatchFailed = 1,  // one of the watches could not be set up; the others run
    };

    SystemEvents(SystemEventsOptions options, ExecutorPtr executor, SystemEventHandlers handlers);
    // Stops the watch; no handler is posted once it returns.
    ~SystemEvents();
    SystemEvents(const SystemEvents&) = delete;
    SystemEvents& operator=(const SystemEvents&) = delete;

    // Reads the accounts to compare against later and starts watching. What cannot be watched
    // (a missing folder, no inotify) is logged and named in the error; the rest still runs.
    // Starting twice does nothing more.
    OptError start();
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavlo
