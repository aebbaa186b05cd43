#pragma once

// The contract of every component with periodic work, driven by the one SyncScheduler.

#include <functional>

namespace kavlo {

class SyncProtocol {
public:
    // Asks the scheduler to plan again at once; callable from any thread.
    using RequestUpdateBlock = std::function<void(SyncProtocol*)>;

    virtual ~SyncProtocol() = default;
    // Given once, when the member is added; the member calls it whenever its interval may change.
    virtual void setRequestUpdateBlock(RequestUpdateBlock block) = 0;
    // Seconds from now until the member next wants its sync; 0 or less means at once.
    virtual double nextSyncInterval() = 0;
    // One pass of the member's periodic work, on the scheduler's queue.
    virtual void sync() = 0;
};

}  // namespace kavlo
