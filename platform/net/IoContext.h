#pragma once

// The socket thread pool: a few threads running one event loop. Sockets and the connections
// that own them run on strands of it, so thousands of connections need no thread each.
// Asio stays out of this header; it is included widely.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch/Executor.h"

namespace kavlo {

namespace netdetail {
class IoCore;
}

class IoContext {
public:
    // `threads` of 0 picks the machine's core count, kept between 2 and 8.
    static std::shared_ptr<IoContext> create(std::size_t threads = 0, std::string name = "KavloIO");
    // The process-wide pool; made on first use and never destroyed.
    static std::shared_ptr<IoContext> shared();

    // Stops the threads and drops every task and socket operation still pending; sockets and
    // strands made from the pool may outlive it, but nothing runs on them any more. Releasing
    // the last reference from one of the pool's own threads is a bug (it cannot join itself):
    // it is logged and the threads are left to end by themselves.
    ~IoContext();
    IoContext(const IoContext&) = delete;
    IoContext& operator=(const IoContext&) = delete;

    // A serial executor on the pool: tasks run one at a time, in the order posted, on any of
    // the pool's threads. isCurrent() is true inside one of its tasks.
    ExecutorPtr makeStrand();

    std::size_t threadCount() const;
    // True on one of the pool's threads.
    bool isPoolThread() const;

    const std::shared_ptr<netdetail::IoCore>& core() const { return core_; }

private:
    struct Threads;
    IoContext(std::size_t threads, std::string name);
    // Stops the loop and joins the threads; false (the threads detached) when called on one of them.
    bool stopThreads();
    std::shared_ptr<netdetail::IoCore> core_;
    std::unique_ptr<Threads> threads_;
};

using IoContextPtr = std::shared_ptr<IoContext>;

}  // namespace kavlo
