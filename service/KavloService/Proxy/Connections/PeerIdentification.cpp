#include "service/KavloService/Proxy/Connections/PeerIdentification.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "service/KavloService/Proxy/Caches/KavloBGAppFilterCache.h"
#include "service/KavloService/Proxy/Connections/FairWorkPool.h"

namespace kavlo {

PeerIdentification::PeerIdentification(std::shared_ptr<PeerLookup> lookup,
                                       std::shared_ptr<RunningApplications> applications, std::size_t threads)
    : lookup_(lookup ? std::move(lookup) : std::make_shared<PeerLookup>()),
      applications_(applications ? std::move(applications) : std::make_shared<RunningApplications>()) {
    // The look-ups are work in the kernel (sock_diag, /proc); as many workers as the socket
    // pool's threads would compete with them for every processor and slow the data path.
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    pool_ = std::make_shared<FairWorkPool>(threads);
}

PeerIdentification::~PeerIdentification() { pool_->shutdown(); }

PeerIdentification::ApplicationIdentity PeerIdentification::identify(const RunningApplications& applications, pid_t pid,
                                                                     KavloBGAppFilterCache* bgAppFilterCache) {
    ApplicationIdentity result;
    if (pid <= 0) return result;
    auto found = [&result](std::string identity, bool background) {
        result.identity = std::move(identity);
        result.found = true;
        result.backgroundApp = background;
        return result;
    };
    const RunningApplications::PidApplication own = applications.pidApplication(pid);
    if (own.applicationId) return found(*own.applicationId, false);
    // A helper process without an application of its own belongs to its parent's.
    if (auto parent = applications.parentPid(pid); parent && *parent > 0) {
        if (auto parents = applications.applicationIdForPid(*parent)) return found(std::move(*parents), false);
    }
    if (bgAppFilterCache && bgAppFilterCache->shouldFilterAppWithPID(pid)) {
        return found(KavloBGAppFilterCache::kBGAppBundleID, true);
    }
    // Last the executable itself, so that no process of a mapped user goes without one.
    if (auto path = applications.identifierWithoutApplicationId(pid, own)) return found(std::move(*path), false);
    return result;
}

PeerIdentification::ApplicationIdentity PeerIdentification::applicationIdentity(
    pid_t pid, KavloBGAppFilterCache* bgAppFilterCache) const {
    return identify(*applications_, pid, bgAppFilterCache);
}

void PeerIdentification::identifyPeer(const TcpEndpoint& peer, const TcpEndpoint& target,
                                      std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache, ExecutorPtr replyTo,
                                      std::function<void(Result)> completion, Admission admit) {
    std::weak_ptr<FairWorkPool> pool = pool_;
    pool_->submitLookup([pool, lookup = lookup_, applications = applications_, peer, target,
                         cache = std::move(bgAppFilterCache), replyTo = std::move(replyTo),
                         completion = std::move(completion), admit = std::move(admit)]() mutable {
        auto owner = lookup->socketOwner(peer, target);
        auto workers = pool.lock();
        if (!owner || !workers) {
            replyTo->post([completion = std::move(completion)] { completion(Result{}); });
            return;
        }
        const uid_t uid = owner->uid;
        std::optional<bool> admitted;
        if (admit) admitted = admit(uid);
        if (admitted == false) {
            Result refused;
            refused.identified = true;
            refused.uid = static_cast<std::int32_t>(uid);
            refused.admitted = false;
            replyTo->post([refused, completion = std::move(completion)] { completion(refused); });
            return;
        }
        // The process step, in this user's turn: on this worker when its turn is now.
        Task step = [lookup, applications, owner = *owner, admitted, cache = std::move(cache),
                     replyTo = std::move(replyTo), completion = std::move(completion)]() mutable {
            Result result;
            result.identified = true;
            result.uid = static_cast<std::int32_t>(owner.uid);
            result.inode = owner.inode;
            result.admitted = admitted;
            if (auto pid = lookup->pidForSocketInode(owner.inode, owner.uid); pid && *pid > 0) {
                result.pid = static_cast<std::int32_t>(*pid);
                result.application = identify(*applications, *pid, cache.get());
            }
            replyTo->post([result = std::move(result), completion = std::move(completion)] { completion(result); });
        };
        if (!workers->runNow(uid)) {
            workers->submit(uid, std::move(step));
            return;
        }
        step();
        workers->finished(uid);
    });
}

void PeerIdentification::identifyUser(const TcpEndpoint& peer, const TcpEndpoint& local, ExecutorPtr replyTo,
                                      std::function<void(std::optional<std::int32_t>)> completion) {
    pool_->submitLookup(
        [lookup = lookup_, peer, local, replyTo = std::move(replyTo), completion = std::move(completion)]() mutable {
            std::optional<std::int32_t> uid;
            if (auto owner = lookup->socketOwner(peer, local)) uid = static_cast<std::int32_t>(owner->uid);
            replyTo->post([uid, completion = std::move(completion)] { completion(uid); });
        });
}

void PeerIdentification::connectionEnded(const Result& result) {
    if (!result.identified || result.inode == 0) return;
    lookup_->socketClosed(static_cast<uid_t>(result.uid), result.inode);
}

void PeerIdentification::identifyProcess(pid_t pid, std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache,
                                         ExecutorPtr replyTo, std::function<void(ApplicationIdentity)> completion) {
    pool_->submit(std::nullopt, [applications = applications_, pid, cache = std::move(bgAppFilterCache),
                                 replyTo = std::move(replyTo), completion = std::move(completion)]() mutable {
        auto identity = identify(*applications, pid, cache.get());
        replyTo->post([identity = std::move(identity), completion = std::move(completion)] { completion(identity); });
    });
}

}  // namespace kavlo
