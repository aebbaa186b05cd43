#pragma once

// Who is at the machine's screen: the user of the active login session on the console seat.
// logind is asked over the bus (the seat's ActiveSession, then the session's User, Name, Class,
// Type and State), and followed through its signals and its name coming and going; sd-login (the
// state files below /run/systemd) answers instead while logind is not on the bus or cannot
// answer. Nobody (none) when the seat has no active session, logind is absent, the session is
// closing, or a greeter or lock screen has the screen (a display manager's own session), the way
// the login window counts as nobody elsewhere.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"
#include "platform/session/LoginSessions.h"

namespace kavlo {

inline constexpr const char* kConsoleUserErrorDomain = "KavloConsoleUserErrorDomain";

struct ConsoleUserInfo {
    std::string name;
    uid_t uid = 0;

    friend bool operator==(const ConsoleUserInfo&, const ConsoleUserInfo&) = default;
};

struct ConsoleUserOptions {
    // The seat whose active session counts; seat0 carries the primary display.
    std::string seat = "seat0";
    // Sessions of these users are greeters even when their class says otherwise.
    std::vector<std::string> greeterUsers = {"gdm", "Debian-gdm", "lightdm", "sddm"};
    // Searched first for the name of a uid (fixture accounts); empty: logind's name for it, else
    // the account database.
    std::string passwdFile;
    // logind on this bus first (the system bus by default; its seat is `seat` above); none:
    // sd-login only.
    std::optional<LoginSessionsOptions> logind = LoginSessionsOptions{};
};

class ConsoleUser {
public:
    enum ErrorCode : std::int64_t {
        kWatchUnavailable = 1,   // neither the bus nor the login-state monitor can be watched
        kEventSourceFailed = 2,  // the monitor's descriptor or the watch thread failed
        kAlreadyMonitoring = 3,
    };
    using ChangeHandler = std::function<void()>;

    virtual ~ConsoleUser() = default;

    // The console user now; none for nobody or a greeter. Blocks at most for the bus calls'
    // short time-out.
    virtual std::optional<ConsoleUserInfo> current() const = 0;
    std::optional<std::string> currentUserName() const {
        auto user = current();
        return user ? std::optional<std::string>(user->name) : std::nullopt;
    }

    // Calls `handler` on `executor` whenever the login state may have changed (it may also run
    // when nothing that matters changed; compare current() yourself). An error when the watch
    // cannot be set up; nothing runs then.
    virtual OptError startMonitoring(ExecutorPtr executor, ChangeHandler handler) = 0;
    // Once it returns, no further handler is posted. Safe to call more than once.
    virtual void stopMonitoring() = 0;

    // logind over the bus with sd-login behind it (sd-login alone without `options.logind`).
    static std::shared_ptr<ConsoleUser> create(ConsoleUserOptions options = {});
};

using ConsoleUserPtr = std::shared_ptr<ConsoleUser>;

}  // namespace kavlo
