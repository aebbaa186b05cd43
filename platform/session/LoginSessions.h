#pragma once

// The console seat's login session as logind shows it, for screen time: the active session of
// the seat (its id, user, leader process and LockedHint), whether a process of a user runs inside
// it ("GUI present"), and the events that change the picture: another session became active,
// the session was locked or unlocked (Lock/Unlock signals and LockedHint), the system is about to
// sleep or woke up (PrepareForSleep).
//
// Signals are taken only from the current owner of the logind name, running as the trusted uid,
// and only for the active session; an answer counts only from such an owner too. Queries use a
// bus connection of their own, under a lock, with a short call time-out.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

inline constexpr const char* kLoginSessionsErrorDomain = "KavloLoginSessionsErrorDomain";

struct LoginSessionsOptions {
    // Empty: the system bus.
    std::string busAddress;
    // The bus name of logind (tests run a fake under a name of their own).
    std::string service = "org.freedesktop.login1";
    std::string seat = "seat0";
    // Where processes are looked up.
    std::string procRoot = "/proc";
    // logind runs as root; a name owner with another uid is not logind.
    uid_t trustedUid = 0;
};

struct LoginSessionInfo {
    std::string id;
    std::string path;
    uid_t uid = 0;
    pid_t leader = 0;
    bool lockedHint = false;
    // The session's user name, class ("user", "greeter", "lock-screen", ...), type ("x11",
    // "wayland", "tty", ...) and state ("active", "online", "closing"); empty when logind left
    // one out.
    std::string name;
    std::string sessionClass;
    std::string type;
    std::string state;
};

struct LoginSessionHandlers {
    // Another session became active, or logind came onto the bus, left it or was restarted (so
    // the active session may be another one).
    std::function<void()> activeSessionChanged;
    std::function<void(bool locked)> lockChanged;
    // True before the system sleeps, false once it woke up.
    std::function<void(bool starting)> prepareForSleep;
};

class LoginSessions {
public:
    enum ErrorCode : std::int64_t {
        kUnavailable = 1,  // no bus or no logind on it
        kNoAnswer = 2,     // logind is on the bus but did not answer (late, or mid-restart)
    };

    virtual ~LoginSessions() = default;

    // Starts watching; the handlers run on `executor`. An error when the bus cannot be reached;
    // nothing runs then.
    virtual OptError start(ExecutorPtr executor, LoginSessionHandlers handlers) = 0;
    // Once it returns no handler is posted any more.
    virtual void stop() = 0;

    // The seat's active session; none when the seat has none. An error when logind cannot be
    // asked.
    virtual std::optional<LoginSessionInfo> activeSession(OptError* error) = 0;
    // Whether a process of `uid` runs inside the seat's active session (its leader, or a process
    // in the session's scope); none when logind cannot be asked.
    virtual std::optional<bool> hasProcessOfUserInActiveSession(uid_t uid) = 0;

    static std::shared_ptr<LoginSessions> create(LoginSessionsOptions options = {});
};

using LoginSessionsPtr = std::shared_ptr<LoginSessions>;

// Display power from the kernel's DRM connectors: off when every connected connector's "dpms"
// reads other than "On"; none when no connected connector has one (no DRM, a headless machine).
class DisplayPower {
public:
    explicit DisplayPower(std::string drmRoot = "/sys/class/drm") : drmRoot_(std::move(drmRoot)) {}
    std::optional<bool> displayOff() const;

private:
    std::string drmRoot_;
};

}  // namespace kavlo
