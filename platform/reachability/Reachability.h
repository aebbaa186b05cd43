#pragma once

// Whether a host can be reached from here: its name resolves and the routing table has a way to
// one of its addresses. Nothing is sent to the host. The Linux monitor re-checks on every link,
// address and route change the kernel announces (rtnetlink), and once a minute for name changes
// that no link event shows.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Executor.h"

namespace kavlo {

class Reachability {
public:
    // Status values: not yet known, not reachable, reachable.
    static constexpr int kUnknown = -1;
    static constexpr int kNotReachable = 0;
    static constexpr int kReachable = 1;

    // Told the new status, once per change (the first check always counts as one).
    using ChangeHandler = std::function<void(int status)>;

    virtual ~Reachability() = default;

    // Starts watching; the handler runs on `executor`. Sockets and the watching thread belong
    // to the calling thread's network namespace. A second start does nothing.
    virtual void start(ExecutorPtr executor, ChangeHandler handler) = 0;
    // Stops watching and waits for a check under way; no handler starts after it returns.
    virtual void stop() = 0;
    // The last status found (kUnknown before the first check).
    virtual int status() const = 0;
    virtual std::string host() const = 0;

    // The system's monitor for a host name or address literal (no port).
    static std::shared_ptr<Reachability> forHost(std::string host);
};

using ReachabilityPtr = std::shared_ptr<Reachability>;

}  // namespace kavlo
