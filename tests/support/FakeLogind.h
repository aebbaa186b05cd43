#pragma once

// logind's part on a test bus: owns org.freedesktop.login1 and sends PrepareForSleep the way
// logind does before the computer sleeps (true) and once it woke (false). Given a seat, it also
// serves seat0 with that active session (its user, leader and LockedHint) on a thread of its
// own, and announces the session's lock and a change of the active session.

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

    const FakeSeat& seat() const { return seat_; }
    bool isLocked() const { return locked_.load(); }
    std::string sessionPath() const;

private:
    void serve();

    ::sd_bus* bus_ = nullptr;
    std::string error_;
    FakeSeat seat_;
    std::atomic<bool> locked_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // the bus, shared by the test and the serving thread
    std::thread thread_;
};

}  // namespace kavlo::test
