#pragma once

// Who is at the machine's screen: the user of the active login session on the console seat,
// through sd-login. Nobody (none) when the seat has no active session, logind is absent, or a
// greeter has the screen (a display manager's own session), the way the login window counts as
// nobody elsewhere. Changes are watched through an sd-login monitor on a thread of its own.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/dispatch/Executor.h"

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
    // Searched first for the name of a uid (fixture accounts); empty: the account database only.
    std::string passwdFile;
};

class ConsoleUser {
public:
    enum ErrorCode : std::int64_t {
        kWatchUnavailable = 1,   // the login-state monitor could not be made (no logind)
        kEventSourceFailed = 2,  // the monitor's descriptor or the watch thread failed
        kAlreadyMonitoring = 3,
    };
    using ChangeHandler = std::function<void()>;

    virtual ~ConsoleUser() = default;

    // The console user now; none for nobody or a greeter. Never blocks for long (reads /run).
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

    // The sd-login implementation.
    static std::shared_ptr<ConsoleUser> create(ConsoleUserOptions options = {});
};

using ConsoleUserPtr = std::shared_ptr<ConsoleUser>;

}  // namespace kavlo
