#pragma once

// Who opened a connection accepted on a filtering listener: the process and user (by the
// socket's exact 4-tuple, never a tool), the address it was really bound for, and the
// application behind the process. Everything that reads /proc or the kernel's tables runs on
// threads of its own, never on a connection's strand; the answer comes back on the caller's
// executor.
//
// The workers are shared fairly between users (FairWorkPool): the 4-tuple step (one kernel
// query) runs on any worker in arrival order, ahead of other work but taking turns with it; the
// process step runs on at most half the workers at a time per user, users taking turns, so one
// user's thousands of connections run in parallel yet leave workers for another user's look-ups.
//
// The application identity, in this order: the process's own application ID (from root-owned
// files only: see RunningApplications), its parent's, the
// background-application rule ("BGAPP_BUNDLEID"), then the process's executable path, so every
// process of a mapped user has an identity.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Executor.h"
#include "platform/peer/PeerLookup.h"
#include "platform/peer/RunningApplications.h"

namespace kavlo {

class KavloBGAppFilterCache;
class FairWorkPool;

class PeerIdentification {
public:
    struct ApplicationIdentity {
        std::optional<std::string> identity;
        // An identity was found (an executable path counts: a browser started from a terminal
        // has nothing else, and must not pass unfiltered for it).
        bool found = false;
        // The identity came from the background-application rule.
        bool backgroundApp = false;
    };

    struct Result {
        std::int32_t pid = 0;  // 0 when not learnt
        std::int32_t uid = 0;
        std::uint64_t inode = 0;  // the peer socket's (for connectionEnded)
        bool identified = false;
        // `admit` was asked: whether it let the connection in. A refused one has its user only;
        // its process was never looked for.
        std::optional<bool> admitted;
        ApplicationIdentity application;
    };
    // Whether a connection of `uid` may go on; asked on a worker as soon as the user is known.
    using Admission = std::function<bool(uid_t uid)>;

    // `threads` workers for the look-ups; 0: half the processors, 2 to 4.
    explicit PeerIdentification(
        std::shared_ptr<PeerLookup> lookup = std::make_shared<PeerLookup>(),
        std::shared_ptr<RunningApplications> applications = std::make_shared<RunningApplications>(),
        std::size_t threads = 0);
    ~PeerIdentification();
    PeerIdentification(const PeerIdentification&) = delete;
    PeerIdentification& operator=(const PeerIdentification&) = delete;

    // The peer of an accepted connection whose peer end is `peer` and whose other end, as the
    // peer's socket sees it, is `target` (the pre-redirection destination, else our own local
    // address). `completion` runs once on `replyTo`. With `admit`, a connection it refuses ends
    // there, before the costly process step.
    void identifyPeer(const TcpEndpoint& peer, const TcpEndpoint& target,
                      std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache, ExecutorPtr replyTo,
                      std::function<void(Result)> completion, Admission admit = {});
    // Only the user owning the peer's socket (the 4-tuple step); none when the kernel does not
    // list it. `completion` runs once on `replyTo`.
    void identifyUser(const TcpEndpoint& peer, const TcpEndpoint& local, ExecutorPtr replyTo,
                      std::function<void(std::optional<std::int32_t>)> completion);
    // A connection identified by identifyPeer ended: its socket's slot is read again next time.
    void connectionEnded(const Result& result);
    // The application behind a process already known (the kext peer header's), off the caller's
    // thread likewise.
    void identifyProcess(pid_t pid, std::shared_ptr<KavloBGAppFilterCache> bgAppFilterCache, ExecutorPtr replyTo,
                         std::function<void(ApplicationIdentity)> completion);

    // The identity steps themselves; blocks on /proc (tests, the workers).
    ApplicationIdentity applicationIdentity(pid_t pid, KavloBGAppFilterCache* bgAppFilterCache) const;

    const std::shared_ptr<PeerLookup>& lookup() const { return lookup_; }
    const std::shared_ptr<RunningApplications>& applications() const { return applications_; }

private:
    static ApplicationIdentity identify(const RunningApplications& applications, pid_t pid,
                                        KavloBGAppFilterCache* bgAppFilterCache);

    const std::shared_ptr<PeerLookup> lookup_;
    const std::shared_ptr<RunningApplications> applications_;
    std::shared_ptr<FairWorkPool> pool_;
};

}  // namespace kavlo
