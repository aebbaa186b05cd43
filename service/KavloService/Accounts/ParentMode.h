#pragma once

// Parent mode: a parent uses a child's local account without filtering for a while. The
// account's mapping to its child profile is removed and put back when parent mode ends: at a
// chosen time (timed), when the computer sleeps (until sleep), or when it sleeps, wakes or shuts
// down (until shutdown); the applications can end it too ("stop", for the account at the console).
//
// Several accounts can be in parent mode at once; each keeps its own restore entry, end date and
// form, and all of it is kept in the secure store ("PMINFO"). So a restart of the service never
// leaves a child unfiltered for good: what ended while the service was not running (an end date
// that passed, a reboot or a sleep for the two other forms) is mapped back at start, the rest
// runs on. A timed mode that ended maps its account back whether or not it is at the console.
//
// The parent-mode record the status and sign-in replies report (KavloUser's parentModeDict)
// describes the account whose parent mode started last among those still running.
//
// Operations (start, stop, the 60 s sync, sleep and wake) may come from any thread; one at a
// time runs. The operation lock is held while the account maps or unmaps: the account's
// reports go to the service, which never calls back into parent mode.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/session/ConsoleUser.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class KavloUser;
class PersistentData;

struct ParentModeOptions {
    // Who is at the console; none: nobody ever is (stop then changes nothing).
    ConsoleUserPtr consoleUser;
    // Default: the real clock.
    ClockPtr clock;
    // Posts "com.kavlo.service.parentmodeupdate"; may be empty.
    std::function<void()> postUpdate;
    // This boot's identity (/proc/sys/kernel/random/boot_id by default): a different one at
    // start means the computer was shut down or restarted in between.
    std::function<std::string()> bootId;
    // Seconds the computer has spent asleep since boot (CLOCK_BOOTTIME less CLOCK_MONOTONIC by
    // default): when it grew, the computer slept, whether or not a sleep signal came.
    std::function<double()> suspendedSeconds;
};

class ParentMode : public SyncProtocol, public std::enable_shared_from_this<ParentMode> {
public:
    static constexpr const char* kUpdateNotification = "com.kavlo.service.parentmodeupdate";
    static constexpr const char* kRecordKey = "PMINFO";
    static constexpr double kSyncPeriod = 60;
    // The duration text of the until-sleep form the applications send: no end date is reported.
    static constexpr const char* kSystemSleep = "System Sleep";

    enum class Form { timed, untilSleep, untilShutdown };

    // One account in parent mode.
    struct Entry {
        std::optional<std::string> profileid;  // mapped back to this when parent mode ends
        std::optional<std::string> uuid;       // with this account UUID
        Form form = Form::timed;
        std::optional<AbsoluteTime> endDate;
        std::optional<std::string> durationString;
        Array mapping;  // the mapping the account had at the start (the record's "mapping")
        AbsoluteTime started = 0;
    };

    // Reads the stored state and maps back every account whose parent mode ended while the
    // service was not running.
    ParentMode(std::shared_ptr<KavloUser> user, std::shared_ptr<PersistentData> persistentData,
               ParentModeOptions options = {});
    ~ParentMode() override;
    ParentMode(const ParentMode&) = delete;
    ParentMode& operator=(const ParentMode&) = delete;

    // Starts parent mode for `uid` (decimal text). `parameter` none (or any text but "sleep" and
    // "shutdown"): timed, until `endDate`, the duration text made from it; "sleep" or "shutdown":
    // until that event, with the given duration text. `profileid` and `uuid` are the mapping to
    // restore. False, changing nothing, when the uid is not a user id or a timed start has no
    // end date.
    bool startParentModeTill(const std::optional<AbsoluteTime>& endDate, const std::optional<std::string>& parameter,
                             const std::optional<std::string>& durationString,
                             const std::optional<std::string>& profileid, const std::optional<std::string>& uid,
                             const std::optional<std::string>& uuid);
    // Ends parent mode for the account at the console, if it is in parent mode.
    void stopParentMode();
    // Unmaps (no identifier) or maps back `uid`; false when the uid is not a user id.
    bool setProfile(const std::optional<std::string>& identifier, const std::string& uid,
                    const std::optional<std::string>& uuid, const std::optional<std::string>& durationString);

    // Maps back every timed account past its end date; refreshes the reported duration text.
    void compareDates();
    // "Ends @ 9:30 pm" for today, "Ends tmrw @ 7:05 am" for an end after 23:59 today; system zone.
    static std::string durationStringWithEndDate(AbsoluteTime end, AbsoluteTime now);
    // The console user's uid as decimal text; none for nobody.
    std::optional<std::string> getCurrentUserUID() const;
    void sendNotificationToUI();
    // The computer will sleep: both sleep forms end, for every account.
    void willScreenSleep();
    // The computer woke: the until-shutdown form ends, for every account.
    void didUserSwitchOut();

    // SyncProtocol: every 60 s from the last sync or start.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // The state, as copies.
    bool remapOnSleep() const;     // an account is in the until-sleep form
    bool remapOnShutdown() const;  // an account is in the until-shutdown form
    AbsoluteTime lastSyncTime() const;
    // The end date of the parent mode that started last (none without a timed one).
    std::optional<AbsoluteTime> endDate() const;
    std::map<std::int64_t, Entry> parentModeMapping() const;

private:
    // Under opMutex_.
    void restore();
    void persist() REQUIRES(opMutex_);
    // Maps the account back and forgets its entry; true when it mapped back.
    bool endFor(std::int64_t uid) REQUIRES(opMutex_);
    // Ends every entry `ended` picks, then announces once when one ended.
    void endWhere(const std::function<bool(const Entry&)>& ended, const char* why);
    bool setProfileLocked(const std::optional<std::string>& identifier, const std::string& uid,
                          const std::optional<std::string>& uuid) REQUIRES(opMutex_);
    // Installs the record of the entry that started last, or clears it.
    void installRecord() REQUIRES(opMutex_);
    // Notes a sleep the signal missed (the suspended time grew); true when one happened.
    bool sleptSinceLastLook() REQUIRES(opMutex_);
    // Ends both sleep forms when the computer slept since the last look.
    void noteUnseenSleep();

    const std::shared_ptr<KavloUser> user_;
    const std::shared_ptr<PersistentData> persistentData_;
    ParentModeOptions options_;

    mutable Mutex opMutex_;
    std::map<std::int64_t, Entry> entries_ GUARDED_BY(opMutex_);
    AbsoluteTime lastSyncTime_ GUARDED_BY(opMutex_) = 0;
    double lastSuspended_ GUARDED_BY(opMutex_) = 0;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(opMutex_);
};

using ParentModePtr = std::shared_ptr<ParentMode>;

}  // namespace kavlo
