#pragma once

// A cap on the connections one peer user holds open on one listener, so that a user who opens
// thousands of connections (idle or trickling bytes) takes only their own share. When a user at
// the cap connects again, their connection idle the longest is closed to make room; when none of
// theirs is idle, the new one is refused. Root is never capped.
//
// Each user's connections are kept under a lock of their own, so one user's burst at the cap
// never makes another user's connection wait. At the cap the longest-idle connections are
// found by one look at all of the user's, then taken in that order while they stay idle (a
// connection that has been busy since is skipped: its idle time started again, later than the
// others'), so a burst of thousands costs a look per batch rather than per connection. A look
// that found none idle holds for a few milliseconds: a burst at the cap whose connections are
// all still being identified is refused without a look at every one of them (each look reads
// all of the user's connections, under the user's lock).
//
// Connections join once their user is known and leave when they end; any thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/base/Mutex.h"

namespace kavlo {

class HTTPConnection;

class PeerConnectionLimit {
public:
    // `perUid` 0: no cap.
    explicit PeerConnectionLimit(std::size_t perUid) : perUid_(perUid) {}

    // Whether `connection` of `uid` may go on. At the cap, the uid's longest-idle connection
    // is told to close (and no longer counts); with none idle, false and nothing changes.
    bool admit(uid_t uid, const std::shared_ptr<HTTPConnection>& connection);
    // The same for a connection known by its address and a weak reference (from a thread where
    // holding a strong one could make it the last).
    bool admit(uid_t uid, const HTTPConnection* key, std::weak_ptr<HTTPConnection> connection);
    // The connection ended (or was never admitted: then nothing happens).
    void leave(uid_t uid, const HTTPConnection* connection);

    std::size_t perUid() const { return perUid_; }
    std::size_t count(uid_t uid) const;

private:
    struct Candidate {
        const HTTPConnection* key;
        std::weak_ptr<HTTPConnection> connection;
        double idleSince;
    };
    struct User {
        Mutex mutex;
        std::unordered_map<const HTTPConnection*, std::weak_ptr<HTTPConnection>> open GUARDED_BY(mutex);
        // The longest idle of `open` when last looked at, longest first.
        std::deque<Candidate> longestIdle GUARDED_BY(mutex);
        // Until when (steady clock) the last look's "none idle" stands.
        std::chrono::steady_clock::time_point noneIdleUntil GUARDED_BY(mutex);
    };
    static constexpr std::chrono::milliseconds kNoneIdleHold{10};
    // How many longest-idle connections one look keeps.
    static constexpr std::size_t kCandidates = 64;

    // Users are never forgotten (a uid is a few bytes): a user's entry found by one thread
    // stays the one every other thread counts in.
    std::shared_ptr<User> user(uid_t uid, bool create) const;
    // At the cap: the next connection to close to make room, or null when the user now has
    // room anyway (null with `full` still true: none is idle).
    std::shared_ptr<HTTPConnection> makeRoom(User& user, bool& full) REQUIRES(user.mutex);
    void lookForIdle(User& user) REQUIRES(user.mutex);

    const std::size_t perUid_;
    mutable Mutex mutex_;
    mutable std::map<uid_t, std::shared_ptr<User>> users_ GUARDED_BY(mutex_);
};

using PeerConnectionLimitPtr = std::shared_ptr<PeerConnectionLimit>;

}  // namespace kavlo
