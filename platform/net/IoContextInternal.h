#pragma once

// The pool's insides, for the socket code only (this header pulls in Asio).

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Executor.h"

namespace kavlo::netdetail {

// One event loop of the pool, run by one thread (so Asio's scheduler takes its lock-free paths
// for work posted from that thread), with its service shutdown reachable, so the pool can drop
// pending handlers (and with them the sockets they keep alive) while the context object itself
// lives on for whatever asio objects are still around.
class OwnedIoContext : public asio::io_context {
public:
    OwnedIoContext() : asio::io_context(1) {}
    void dropPending() { asio::execution_context::shutdown(); }

    // Accepted sockets living on this loop (those of listeners that accept on every loop).
    std::atomic<int> accepted{0};
};

using Strand = asio::strand<asio::io_context::executor_type>;

// Owned jointly by the IoContext and everything made from it, so the context outlives every
// asio object that refers to it.
class IoCore {
public:
    // One loop per pool thread. A strand, and every socket and timer working on it, belongs to
    // one loop: its work never wakes or waits for another thread.
    explicit IoCore(std::size_t loopCount) : loops(makeLoops(loopCount)) {}
    const std::vector<std::unique_ptr<OwnedIoContext>> loops;  // fixed after construction

    // The loop a new strand goes to: the loops in turn, so connections spread over the threads.
    OwnedIoContext& nextLoop() { return *loops[next_.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

    // The loop a socket accepted on `mine` goes to: `mine`, unless another loop holds clearly
    // fewer accepted sockets. The kernel spreads connections by a hash of their addresses, so a
    // few long ones can pile up on one loop; a hand-over costs a thread wake-up, a loop with
    // more than its share costs its connections' speed.
    OwnedIoContext& acceptingLoop(OwnedIoContext& mine) const {
        constexpr int kSlack = 2;
        OwnedIoContext* least = &mine;
        int fewest = mine.accepted.load(std::memory_order_relaxed);
        const int own = fewest;
        for (const auto& loop : loops) {
            const int n = loop->accepted.load(std::memory_order_relaxed);
            if (n < fewest) {
                fewest = n;
                least = loop.get();
            }
        }
        return own - fewest > kSlack ? *least : mine;
    }

    // Posts `f` to `ex` unless the pool has stopped; false when dropped. Callers outside the
    // pool's own handlers go through here, so nothing is queued while the pool shuts down.
    template <class Ex, class F>
    bool post(const Ex& ex, F&& f) {
        ReaderLock lock(gate_);
        if (stopped_) return false;
        asio::post(ex, std::forward<F>(f));
        return true;
    }

    // The same, but from the thread of the executor's loop the task stays on that thread, to run after
    // the current handler, instead of waking another thread to take it: in a chain of short
    // handlers (a socket and its owner) the wake-up costs more than the work. Only for tasks
    // whose poster never waits for them, which holds on the pool where nothing blocks.
    template <class Ex, class F>
    bool postChained(const Ex& ex, F&& f) {
        ReaderLock lock(gate_);
        if (stopped_) return false;
        if (ex.get_inner_executor().running_in_this_thread()) asio::defer(ex, std::forward<F>(f));
        else asio::post(ex, std::forward<F>(f));
        return true;
    }

    bool stopped() const {
        ReaderLock lock(gate_);
        return stopped_;
    }

    // Marks the pool stopped; after this returns no post() is in progress.
    void markStopped() {
        WriterLock lock(gate_);
        stopped_ = true;
    }

    std::vector<std::thread::id> threadIds;  // written before any task runs

private:
    static std::vector<std::unique_ptr<OwnedIoContext>> makeLoops(std::size_t count) {
        std::vector<std::unique_ptr<OwnedIoContext>> loops;
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
            loops.push_back(std::make_unique<OwnedIoContext>());
        return loops;
    }
    std::atomic<std::size_t> next_{0};
    mutable SharedMutex gate_;
    bool stopped_ GUARDED_BY(gate_) = false;
};

class IoStrand;

// One turn: a handler of a strand, from its start to its end. Calls a socket hands to its
// delegate on the socket's own strand are not made in the middle of the socket's code (nor in
// the middle of a delegate's call into a socket) but when the outermost turn on this thread
// ends, in the order they were handed over: no re-entry, no second queue, no thread hand-over.
class Turn {
public:
    Turn() noexcept { ++depth(); }
    ~Turn() {
        if (--depth() == 0 && (!pending().empty() || !last().empty())) drain();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // On `strand`, inside one of its turns: runs `task` at that turn's end (outside a turn: as
    // the strand's next task).
    static void runAtEnd(IoStrand& strand, Task task);
    // The same, but after every call runAtEnd queued (also those queued meanwhile): a socket
    // sends what its delegates wrote during the whole turn at once. False outside a turn.
    static bool runLast(IoStrand& strand, Task task);

private:
    struct Entry {
        IoStrand* strand;  // kept alive by the task, which holds its socket
        Task task;
    };
    static int& depth() noexcept {
        static thread_local int d = 0;
        return d;
    }
    static std::deque<Entry>& pending() noexcept {
        static thread_local std::deque<Entry> p;
        return p;
    }
    static std::deque<Entry>& last() noexcept {
        static thread_local std::deque<Entry> l;
        return l;
    }
    static void drain() noexcept;
};

// A strand of the pool as an Executor. Each of its tasks runs as a Turn.
class IoStrand final : public Executor {
public:
    // On the next loop in turn.
    explicit IoStrand(std::shared_ptr<IoCore> core) : IoStrand(core, core->nextLoop()) {}
    // On `loop`, one of `core`'s loops.
    IoStrand(std::shared_ptr<IoCore> core, OwnedIoContext& loop)
        : core_(std::move(core)), loop_(&loop), strand_(asio::make_strand(loop)) {}

    void post(Task task) override;
    // post(), chained on the current pool thread (see IoCore::postChained).
    void postChained(Task task);
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override { return strand_.running_in_this_thread(); }

    const Strand& strand() const { return strand_; }
    // Both run their tasks on one asio strand.
    bool sameStrandAs(const IoStrand& other) const { return strand_ == other.strand_; }
    IoCore& core() const { return *core_; }
    const std::shared_ptr<IoCore>& coreRef() const { return core_; }
    // The loop this strand's tasks, sockets and timers run on.
    OwnedIoContext& loop() const { return *loop_; }
    bool sameLoopAs(const IoStrand& other) const { return loop_ == other.loop_; }

private:
    std::shared_ptr<IoCore> core_;
    OwnedIoContext* loop_;  // one of core_'s loops
    Strand strand_;
};

}  // namespace kavlo::netdetail
