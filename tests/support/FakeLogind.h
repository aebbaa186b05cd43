#pragma once

// logind's part on a test bus: owns org.freedesktop.login1 and sends PrepareForSleep the way
// logind does before the computer sleeps (true) and once it woke (false). Given a seat, it also
// serves seat0 with that active session on a thread of its own, with logind's property names and
// types (the seat's Id and ActiveSession; the session's Id, Name, User, Seat, Leader, Class,
// Type, State, Active, Remote and LockedHint, one by one or all at once), and announces the
// session's lock and a change of the active session the way logind does.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/OwnBus.h"

struct sd_bus;

namespace kavlo::test {

// seat0's active session.
struct FakeSeat {
    std::string sessionId = "c1";
    uid_t uid = 0;
    pid_t leader = 0;
    // The user's name; empty: the account database's name of the uid, else its number.
    std::string userName;
    std::string sessionClass = "user";  // "greeter", "lock-screen", ...
    std::string type = "x11";
    std::string state = "active";
};

class FakeLogind {
public:
    explicit FakeLogind(const std::string& busAddress, std::optional<FakeSeat> seat = std::nullopt);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Connected and owning the name.
    bool ok() const { return bus_ != nullptr; }
    const std::string& error() const { return error_; }
    // Sends the signal and waits until the bus has it.
    bool prepareForSleep(bool start);
    // The session's LockedHint, announced with Lock or Unlock and the property change.
    bool setLocked(bool locked);
    // Announces that seat0's active session changed (it stays the same one).
    bool announceActiveSession();
    // Another session becomes seat0's active one (none: nobody's), announced as logind does.
    bool switchTo(std::optional<FakeSeat> seat);

    // While stalled, calls wait unanswered (a logind too slow to answer in time).
    void setStalled(bool stalled) { stalled_ = stalled; }

    // Copies of the current state.
    std::optional<FakeSeat> seat() const;
    bool isLocked() const { return locked_.load(); }
    std::string sessionPath() const;

    // For the bus callbacks, which run on the serving thread with the bus's lock held.
    struct Access;

private:
    void serve();

    ::sd_bus* bus_ = nullptr;
    std::string error_;
    bool serving_ = false;
    std::optional<FakeSeat> seat_;  // under mutex_
    std::atomic<bool> locked_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};
    mutable std::mutex mutex_;  // the bus and the seat, shared by the test and the serving thread
    std::thread thread_;
};

}  // namespace kavlo::test
