#pragma once

// Follows the user at the machine's screen. Two ways see a change: the console-user watch
// (reported on "UserSwitchNotificationQueue") and a routine check the scheduler runs every 60 s,
// or every 10 s once the watch could not be set up. Whichever sees a user other than the one
// remembered tells the delegate, once per change.
//
// Every compare-and-replace of the remembered user, and every report, runs on the task queue,
// so two ways seeing one change report it once, and reports arrive in the order of the changes.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/session/ConsoleUser.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class UserSwitchDelegate {
public:
    virtual ~UserSwitchDelegate() = default;
    // The new console user's short name; none when nobody, or the login screen, has the console.
    // Sent on the detector's task queue.
    virtual void didUserSwitch(const std::optional<std::string>& userName) = 0;
};

class UserSwitchDetection : public SyncProtocol {
public:
    static constexpr double kNotifyingPeriod = 60;
    static constexpr double kPollingPeriod = 10;
    static constexpr const char* kNotificationQueueName = "UserSwitchNotificationQueue";
    static constexpr const char* kTaskQueueName = "UserSwitchTaskQueue";

    // Sets up the console-user watch in the background at once. `consoleUser` defaults to the
    // system's, `clock` to the real one. The delegate is not owned; clear it before it goes.
    explicit UserSwitchDetection(UserSwitchDelegate* delegate, ConsoleUserPtr consoleUser = nullptr,
                                 ClockPtr clock = nullptr);
    // Stops the watch and waits for queued checks.
    ~UserSwitchDetection() override;
    UserSwitchDetection(const UserSwitchDetection&) = delete;
    UserSwitchDetection& operator=(const UserSwitchDetection&) = delete;

    // One routine check, on the task queue; returns once it has run.
    void performCheck();

    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    // Time left of the period (60 s watching, 10 s polling) since the last routine check; 0 when
    // it has passed, never more than the period (a clock set back).
    double nextSyncInterval() override;
    // Records the start and queues a routine check; returns at once.
    void sync() override;

    UserSwitchDelegate* delegate() const;
    void setDelegate(UserSwitchDelegate* delegate);
    // True while the watch is in force (and before its set-up has ended).
    bool notificationEnabled() const;
    // Seconds since 1 January 2001; 0 until the first sync.
    double lastSyncTime() const;
    // The user last seen at the console.
    std::optional<std::string> currentConsoleUser() const;

    const DispatchQueuePtr& taskQueue() const;
    const DispatchQueuePtr& notificationQueue() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace kavlo
