#pragma once

// What the screen-time evaluation asks of the lock application's control: one lock program per
// console user, started, updated, reconciled and stopped. Every call comes from the evaluation's
// own queue ("screenTimeQueue") and returns without waiting for the program.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavlo {

class LockControl {
public:
    // Lock kinds the evaluation sends.
    static constexpr const char* kNightTime = "nighttime";
    static constexpr const char* kDayTime = "daytime";
    static constexpr const char* kFamilyTime = "familytime";

    virtual ~LockControl() = default;

    // Starts the lock program for the user, or updates the running one. `blockEnd` is a minute
    // of the local day (1440: midnight); `dashToken` the last path part of the profile's
    // dashboard address, when it has one. `force` makes a running program take the new block
    // end even when the kind did not change.
    virtual void startScreenLockForUser(const std::string& userName, uid_t uid, const std::string& kind,
                                        std::int64_t blockEnd, const std::optional<std::string>& dashToken,
                                        bool force) = 0;
    // Reconciles the recorded lock programs with the running ones (none: every user); a lost
    // one is relaunched or forgotten.
    virtual void updateHoraluxForUser(const std::optional<std::string>& userName) = 0;
    // Ends the user's lock program, when one is recorded.
    virtual void stopScreenLockForUser(const std::string& userName) = 0;
    // Whether a lock program is recorded as running for the user.
    virtual bool hasScreenLockForUser(const std::string& userName) const = 0;
};

using LockControlPtr = std::shared_ptr<LockControl>;

}  // namespace kavlo
