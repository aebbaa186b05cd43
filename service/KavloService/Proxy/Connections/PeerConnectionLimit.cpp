#include "service/KavloService/Proxy/Connections/PeerConnectionLimit.h"

#include <algorithm>

#include "service/KavloService/Proxy/Connections/HTTPConnection.h"

namespace kavlo {

bool PeerConnectionLimit::admit(uid_t uid, const std::shared_ptr<HTTPConnection>& connection) {
    if (!connection) return false;
    if (uid == 0 || perUid_ == 0) return true;
    std::shared_ptr<HTTPConnection> victim;
    {
        MutexLock lock(mutex_);
        auto& list = open_[uid];
        // Entries of connections already gone make room at once.
        list.erase(std::remove_if(list.begin(), list.end(), [](const Entry& e) { return e.connection.expired(); }),
                   list.end());
        if (list.size() >= perUid_) {
            auto oldest = list.end();
            double oldestSince = 0;
            for (auto it = list.begin(); it != list.end(); ++it) {
                auto other = it->connection.lock();
                const double since = other ? other->idleSince() : 0;
                if (since > 0 && (oldest == list.end() || since < oldestSince)) {
                    oldest = it;
                    oldestSince = since;
                }
            }
            if (oldest == list.end()) return false;
            victim = oldest->connection.lock();
            list.erase(oldest);
        }
        list.push_back({connection.get(), connection});
    }
    // Outside the lock: closing reaches into the connection.
    if (victim) victim->close();
    return true;
}

void PeerConnectionLimit::leave(uid_t uid, const HTTPConnection* connection) {
    MutexLock lock(mutex_);
    auto it = open_.find(uid);
    if (it == open_.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [connection](const Entry& e) { return e.key == connection; }),
               list.end());
    if (list.empty()) open_.erase(it);
}

std::size_t PeerConnectionLimit::count(uid_t uid) const {
    MutexLock lock(mutex_);
    auto it = open_.find(uid);
    return it == open_.end() ? 0 : it->second.size();
}

}  // namespace kavlo
