#pragma once

// Idle upstream connections kept for the next client connection that goes the same way: a
// connection to the filter server costs a TCP and a TLS handshake, far more than the request
// it carries. A connection is given back only between replies (its last reply read to its
// end, nothing unread, nothing being written) and taken by one responder at a time, so each
// carries one request at a time as HTTP/1.1 requires.
//
// Idle connections have no delegate and no timer: a peer's close is noticed by the socket's
// own read-ahead, which marks it closed, and closed or stale entries are pruned whenever the
// pool is used. Any thread.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/AsyncSocket.h"

namespace kavlo {

class UpstreamPool {
public:
    // As many as a busy household's browsers hold at once: past it each client connection
    // that ends would close one and the next would open one.
    static constexpr std::size_t kDefaultPerTarget = 128;
    static constexpr double kDefaultMaxIdle = 30;

    explicit UpstreamPool(ClockPtr clock = nullptr, std::size_t perTarget = kDefaultPerTarget,
                          double maxIdle = kDefaultMaxIdle);

    // The most recently given connection for `target` that is still open, or null; one that
    // works on the thread of `near` (the taker's strand) if there is one, so the taker's reads
    // and writes need no thread hand-over. The caller sets its delegate, then checks
    // isDisconnected(): a close may have come in between.
    AsyncSocketPtr take(const std::string& target, const ExecutorPtr& near = nullptr);
    // Keeps an open connection with no delegate; past the bound the oldest one closes.
    void give(const std::string& target, AsyncSocketPtr socket);

    std::size_t idleCount() const;

private:
    struct Idle {
        AsyncSocketPtr socket;
        double since = 0;
    };
    // Moves the closed and stale entries to `gone`.
    void prune(std::deque<Idle>& idle, double now, std::vector<AsyncSocketPtr>& gone) REQUIRES(mutex_);

    const ClockPtr clock_;
    const std::size_t perTarget_;
    const double maxIdle_;
    mutable Mutex mutex_;
    std::map<std::string, std::deque<Idle>> idle_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
