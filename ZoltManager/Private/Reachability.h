#pragma once

// Whether a request can go out now. On Linux this asks the routing table for a way to the base
// URL's host (a route to "anywhere" says nothing on a machine whose default route is a
// dead end), through the platform's monitor, which caches its answer and refreshes it on every
// link, address and route change. A snapshot: nothing is waited for.

#include <memory>
#include <string>

#include "platform/reachability/Reachability.h"

namespace zolt {

class Reachability {
public:
    // No monitor: every check answers true.
    Reachability() = default;
    explicit Reachability(kavlo::ReachabilityPtr monitor) : monitor_(std::move(monitor)) {}

    // False only once the monitor has found the host unreachable: before its first check the
    // transport decides, rather than failing a request on a guess.
    bool isConnectedToNetwork() const;

    const kavlo::ReachabilityPtr& monitor() const { return monitor_; }

private:
    kavlo::ReachabilityPtr monitor_;
};

}  // namespace zolt
