#pragma once

// A cap on the connections one peer user holds open on one listener, so that a user who opens
// thousands of connections (idle or trickling bytes) takes only their own share. When a user at
// the cap connects again, their connection idle the longest is closed to make room; when none of
// theirs is idle, the new one is refused. Root is never capped.
//
// Connections join once their user is known and leave when they end; any thread.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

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
    // The connection ended (or was never admitted: then nothing happens).
    void leave(uid_t uid, const HTTPConnection* connection);

    std::size_t perUid() const { return perUid_; }
    std::size_t count(uid_t uid) const;

private:
    struct Entry {
        const HTTPConnection* key;
        std::weak_ptr<HTTPConnection> connection;
    };

    const std::size_t perUid_;
    mutable Mutex mutex_;
    std::map<uid_t, std::vector<Entry>> open_ GUARDED_BY(mutex_);
};

using PeerConnectionLimitPtr = std::shared_ptr<PeerConnectionLimit>;

}  // namespace kavlo
