#include "service/KavloService/Proxy/Connections/PeerConnectionLimit.h"

#include <algorithm>
#include <vector>

#include "service/KavloService/Proxy/Connections/HTTPConnection.h"

namespace kavlo {

std::shared_ptr<PeerConnectionLimit::User> PeerConnectionLimit::user(uid_t uid, bool create) const {
    MutexLock lock(mutex_);
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    if (!create) return nullptr;
    return users_.emplace(uid, std::make_shared<User>()).first->second;
}

void PeerConnectionLimit::lookForIdle(User& user) {
    // Entries of connections already gone make room at once.
    std::vector<Candidate> idle;
    for (auto it = user.open.begin(); it != user.open.end();) {
        auto other = it->second.lock();
        if (!other) {
            it = user.open.erase(it);
            continue;
        }
        if (const double since = other->idleSince(); since > 0) idle.push_back({it->first, it->second, since});
        ++it;
    }
    const std::size_t keep = std::min(idle.size(), kCandidates);
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(keep), idle.end(),
                      [](const Candidate& a, const Candidate& b) { return a.idleSince < b.idleSince; });
    user.longestIdle.assign(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(keep));
    if (idle.empty()) user.noneIdleUntil = std::chrono::steady_clock::now() + kNoneIdleHold;
}

std::shared_ptr<HTTPConnection> PeerConnectionLimit::makeRoom(User& user, bool& full) {
    for (int look = 0; look < 2; ++look) {
        while (!user.longestIdle.empty()) {
            Candidate next = std::move(user.longestIdle.front());
            user.longestIdle.pop_front();
            auto entry = user.open.find(next.key);
            if (entry == user.open.end()) continue;
            auto connection = entry->second.lock();
            if (!connection) {
                user.open.erase(entry);
                if (user.open.size() < perUid_) {
                    full = false;
                    return nullptr;
                }
                continue;
            }
            // Another connection at the address of one that ended since the look.
            if (next.connection.owner_before(entry->second) || entry->second.owner_before(next.connection)) continue;
            // Busy since the look, or idle again from later: not the longest idle any more.
            if (connection->idleSince() != next.idleSince) continue;
            user.open.erase(entry);
            full = false;
            return connection;
        }
        if (look == 0) {
            if (std::chrono::steady_clock::now() < user.noneIdleUntil) break;
            lookForIdle(user);
            if (user.open.size() < perUid_) {
                full = false;
                return nullptr;
            }
        }
    }
    full = true;
    return nullptr;
}

bool PeerConnectionLimit::admit(uid_t uid, const std::shared_ptr<HTTPConnection>& connection) {
    if (!connection) return false;
    return admit(uid, connection.get(), connection);
}

bool PeerConnectionLimit::admit(uid_t uid, const HTTPConnection* key, std::weak_ptr<HTTPConnection> connection) {
    if (!key) return false;
    if (uid == 0 || perUid_ == 0) return true;
    const std::shared_ptr<User> entry = user(uid, true);
    std::shared_ptr<HTTPConnection> victim;
    {
        MutexLock lock(entry->mutex);
        if (entry->open.size() >= perUid_) {
            bool full = true;
            victim = makeRoom(*entry, full);
            if (full) return false;
        }
        entry->open.insert_or_assign(key, std::move(connection));
    }
    // Outside the lock: closing reaches into the connection.
    if (victim) victim->close();
    return true;
}

void PeerConnectionLimit::leave(uid_t uid, const HTTPConnection* connection) {
    const std::shared_ptr<User> entry = user(uid, false);
    if (!entry) return;
    MutexLock lock(entry->mutex);
    entry->open.erase(connection);
}

std::size_t PeerConnectionLimit::count(uid_t uid) const {
    const std::shared_ptr<User> entry = user(uid, false);
    if (!entry) return 0;
    MutexLock lock(entry->mutex);
    return entry->open.size();
}

}  // namespace kavlo
