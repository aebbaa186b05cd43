#pragma once

// The service's screen-time controller. For the user at the console it decides, in one
// evaluation pass, whether the user's child profile may use the computer this minute, keeps the
// remaining allowance of the current slot (free time or one schedule), counts the time the
// screen is in use, and has the lock program started, updated or ended. Passes run on the
// controller's own queue ("screenTimeQueue"): requested by the scheduler every 60 s (20 s while
// a due lock waits for the user's session to come up), by session events, by the service when
// the profiles or the console user change, and by the usage upload when the server's remaining
// time crosses zero. Once a minute the usage of each profile's current slot is uploaded and the
// server's remaining time becomes the slot's allowance.
//
// Time is counted only while the screen is on and unlocked and the system is awake. What the
// platform cannot tell (no logind, no DRM connectors) is logged once and counts as "screen on,
// unlocked, session present". State lives in memory only.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/session/ConsoleUser.h"
#include "platform/session/LoginSessions.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Base/SyncProtocol.h"
#include "service/KavloService/ScreenTime/LockControl.h"
#include "service/KavloService/ScreenTime/ScreenTimeUsage.h"

namespace kavlo {

class KavloUser;
class PersistentData;
class AccountBackend;
class ScreenTime;

struct ScreenTimeOptions {
    ClockPtr clock;
    // Who sits at the console. Null: nobody ever does.
    ConsoleUserPtr consoleUser;
    // The console seat's session (GUI presence, lock and sleep events). Null: absent.
    LoginSessionsPtr sessions;
    // Display power. Null: absent.
    std::shared_ptr<DisplayPower> display;
    // The lock program's control. Null: nothing is locked (logged).
    std::shared_ptr<LockControl> lockControl;
    // The owner attaches the lock control with setLockControl after create(): the passes before
    // it lock nothing and log no absence, and attaching it requests a pass.
    bool lockControlAttachedLater = false;
    // Sends one profile's usage items: (items, child identifier, account e-mail, completion with
    // the server's "screentime_usage" record or an error). Null: through the web services.
    std::function<void(Array, std::string, std::string, std::function<void(std::optional<Value>, OptError)>)> upload;
    // The longest wait for one upload's reply; a reply after it is dropped.
    double uploadTimeout = 120;
    // Takes the place of the evaluation pass (the older edition's, from the per-minute tables
    // and the override alone): run on the controller's queue with the pass's force flag. None:
    // the schedule, allowance and override pass of this class.
    std::function<void(ScreenTime&, bool force)> evaluation;
};

class ScreenTime : public SyncProtocol, public std::enable_shared_from_this<ScreenTime> {
public:
    static constexpr double kSyncInterval = 60;
    static constexpr double kLoginSyncInterval = 20;
    // An allowance below this locks.
    static constexpr double kMinimumAllowance = 60;

    // Make with create(), which also requests the first pass and starts the session watch.
    ScreenTime(std::shared_ptr<KavloUser> user, std::shared_ptr<AccountBackend> webservices,
               std::shared_ptr<PersistentData> persistentData, ScreenTimeOptions options);
    static std::shared_ptr<ScreenTime> create(std::shared_ptr<KavloUser> user,
                                              std::shared_ptr<AccountBackend> webservices,
                                              std::shared_ptr<PersistentData> persistentData,
                                              ScreenTimeOptions options);
    ~ScreenTime() override;
    ScreenTime(const ScreenTime&) = delete;
    ScreenTime& operator=(const ScreenTime&) = delete;

    // Queues one evaluation pass and returns at once; from any thread. A forced pass (true)
    // first drops the usage of profiles that left the account and makes a running lock program
    // take the new block end.
    void configureForUserUpdate(bool update);
    void updateData() { configureForUserUpdate(true); }

    // SyncProtocol: the pass, then the usage upload.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // Queues the upload of the profiles' usage from the index-th on. At most one upload chain
    // runs at a time; a request while one runs is dropped.
    void sendScreenTimeUsageToWebservice(std::size_t index);

    // Session events.
    void didUserSwitchIn();
    void didUserSwitchOut();
    void didLockScreen();
    void didUnlockScreen();
    void didScreenSleep();
    void willScreenSleep();
    void didScreenWake();

    // The minute plan of one weekday's letter table at `minute`: the letter and the block end
    // (the first minute after the letter's run; 1440 when the run reaches the end of the day).
    // An 's' minute of a night run that crosses midnight ends where the morning part ends.
    struct MinutePlan {
        std::uint8_t letter = 'f';
        std::int64_t blockEnd = 1440;
    };
    static MinutePlan minutePlan(const Data& letters, int minute);

    // Whether the user's dashboard window was opened on request (the lock control keeps it).
    bool isDashboardLaunched(uid_t uid) const;
    // Opens the dashboard window for the mapped user at the console, on the controller's queue;
    // returns at once. Nothing happens without a console user or a mapped profile.
    void launchDashboard();

    // Runs `task` on the controller's queue (the lock control's bookkeeping shares it).
    void performOnTaskQueue(Task task);
    const std::shared_ptr<DispatchQueue>& taskQueue() const { return taskQueue_; }
    // A control given here requests a pass, so the decision taken before it is made again with it.
    void setLockControl(std::shared_ptr<LockControl> lockControl);

    // What a replacing evaluation pass works with (on the controller's queue).
    const std::shared_ptr<KavloUser>& user() const { return user_; }
    std::optional<ConsoleUserInfo> consoleUser() const;
    std::shared_ptr<LockControl> lockControl() const;
    const ClockPtr& clock() const { return clock_; }
    // Whether the user has a process in the console's session (true when that cannot be told).
    bool userHasSession(uid_t uid) { return guiPresent(uid); }
    // A lock is due but the user's session is not up yet: the next pass comes sooner.
    void waitForUserSession();
    void setLoginInProgress(bool v) { loginInProgress_ = v; }

    // State, for the status reply and tests.
    bool loginInProgress() const { return loginInProgress_.load(); }
    bool screenLocked() const { return screenLocked_.load(); }
    bool screenSleep() const { return screenSleep_.load(); }
    bool uploadInProgress() const { return uploadRunning_.load(); }
    AbsoluteTime lastSyncTime() const { return lastSyncTime_.load(); }
    std::optional<AbsoluteTime> lastSuccessfulSendDate() const;
    // The remaining allowance (seconds) of the profile's slot ("freetime" or a schedule UUID);
    // none when not initialised. The current slot of a profile.
    std::optional<double> allowanceFor(const std::string& profileId, const std::string& slot) const;
    std::optional<std::string> currentSlotFor(const std::string& profileId) const;
    // The counter of a slot; null when none.
    std::shared_ptr<ScreenTimeUsage> usageFor(const std::string& profileId, const std::string& slot) const;
    // Sets a slot's allowance (tests and the server reply).
    void setAllowance(const std::string& profileId, const std::string& slot, double seconds);

private:
    struct SlotUsage {
        double allowed = 0;
        std::shared_ptr<ScreenTimeUsage> usage;
        // Local calendar day (yyyymmdd) of the allowance's last initialisation.
        int initialisedOn = 0;
    };
    struct ProfileUsage {
        bool freetimeInitialised = false;
        SlotUsage freetime;
        std::map<std::string, SlotUsage> schedules;
    };

    void startSessionWatch();
    void evaluate(bool update);
    void cleanupRemovedProfiles();
    SlotUsage* slotLocked(const std::string& profileId, const std::string& slot) const REQUIRES(mutex_);
    bool guiPresent(uid_t uid);
    bool screenCounts();
    void uploadStep(std::size_t index, std::uint64_t chain);
    void finishUpload(std::uint64_t chain, const std::string& profileId, const std::string& slot,
                      const std::string& mark, std::size_t index, std::optional<Value> reply, OptError error);
    void logOnce(std::atomic<bool>& flag, const std::string& text);

    const std::shared_ptr<KavloUser> user_;
    const std::shared_ptr<AccountBackend> webservices_;
    const std::shared_ptr<PersistentData> persistentData_;
    ScreenTimeOptions options_;
    ClockPtr clock_;
    std::shared_ptr<DispatchQueue> taskQueue_;

    std::atomic<bool> loginInProgress_{false};
    std::atomic<bool> screenLocked_{false};
    std::atomic<bool> screenSleep_{false};
    std::atomic<AbsoluteTime> lastSyncTime_{0};
    std::atomic<bool> noSessionsLogged_{false};
    std::atomic<bool> noDisplayLogged_{false};
    std::atomic<bool> noLockControlLogged_{false};

    mutable Mutex mutex_;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(mutex_);
    std::shared_ptr<LockControl> lockControl_ GUARDED_BY(mutex_);
    mutable std::map<std::string, ProfileUsage> stUsage_ GUARDED_BY(mutex_);
    std::map<std::string, std::string> currentScheduleToBeUpdatedAndProfileIdMapping_ GUARDED_BY(mutex_);
    // Profile identifier -> the vacation allowance in force.
    std::map<std::string, double> currentVacationModeStatusAndProfileIdMapping_ GUARDED_BY(mutex_);
    std::optional<AbsoluteTime> lastSuccessfulSendDate_ GUARDED_BY(mutex_);

    // The upload chain; only touched on taskQueue_.
    std::uint64_t uploadChain_ = 0;
    std::atomic<bool> uploadRunning_{false};
    TimerHandlePtr uploadTimer_;
};

}  // namespace kavlo
