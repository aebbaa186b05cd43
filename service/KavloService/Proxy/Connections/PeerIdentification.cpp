#include "service/KavloService/Proxy/Connections/PeerIdentification.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Proxy/Caches/KavloBGAppFilterCache.h"

namespace kavlo {

PeerIdentification::PeerIdentification(std::shared_ptr<PeerLookup> lookup,
                                       std::shared_ptr<RunningApplications> applications, std::size_t threads)
    : lookup_(lookup ? std::move(lookup) : std::make_shared<PeerLookup>()),
      applications_(applications ? std::move(applications) : std::make_shared<RunningApplications>()) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.push_back(DispatchQueue::create("PeerIdentify" + std::to_string(i)));
    }
}

PeerIdentification::~PeerIdentification() = default;

ExecutorPtr PeerIdentification::nextWorker() {
    return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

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
    if (auto own = applications.applicationIdForPid(pid)) return found(std::move(*own), false);
    // A helper process without an application of its own belongs to its parent's.
    if (auto parent = applications.parentPid(pid); parent && *parent > 0) {
        if (auto parents = applications.applicationIdForPid(*parent)) return found(std::move(*parents), false);
    }
    if (bgAppFilterCache && bgAppFilterCache->shouldFilterAppWithPID(pid)) {
        return found(KavloBGAppFilterCache::kBGAppBundleID, true);
    }
    // Last the executable itself, so that no process of a mapped user goes without one.
    if (auto path = applications.identifierForPid(pid)) return found(std::move(*path), false);
    return result;
}

PeerIdentification::ApplicationIdentity PeerIdentification::applicationIdentity(
    pid_t pid, KavloBGAppFilterCache* bgAppFilterCache) const {
    return identify(*applications_, pid, bgAppFilterCache);
}

void PeerIdentification::identifyPeer(const TcpEndpoint& peer, const TcpEndpoint& target,
                                      std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache, ExecutorPtr replyTo,
                                      std::function<void(Result)> completion) {
    ExecutorPtr worker = nextWorker();
    // The lookup runs `this` of the PeerLookup on the worker: the completion keeps it alive.
    lookup_->lookupAsync(
        peer, target, worker, worker,
        [lookup = lookup_, applications = applications_, cache = std::move(bgAppFilterCache),
         replyTo = std::move(replyTo),
         completion = std::move(completion)](std::optional<PeerIdentity> peerIdentity) mutable {
            Result result;
            if (peerIdentity) {
                result.identified = true;
                result.uid = static_cast<std::int32_t>(peerIdentity->uid);
                if (peerIdentity->pid > 0) {
                    result.pid = static_cast<std::int32_t>(peerIdentity->pid);
                    result.application = identify(*applications, peerIdentity->pid, cache.get());
                }
            }
            replyTo->post([result = std::move(result), completion = std::move(completion)] { completion(result); });
        });
}

void PeerIdentification::identifyProcess(pid_t pid, std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache,
                                         ExecutorPtr replyTo, std::function<void(ApplicationIdentity)> completion) {
    nextWorker()->post([applications = applications_, pid, cache = std::move(bgAppFilterCache),
                        replyTo = std::move(replyTo), completion = std::move(completion)]() mutable {
        auto identity = identify(*applications, pid, cache.get());
        replyTo->post([identity = std::move(identity), completion = std::move(completion)] { completion(identity); });
    });
}

}  // namespace kavlo
