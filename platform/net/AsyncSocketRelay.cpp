// Asio's fences trip GCC's ThreadSanitizer warning; its atomics are instrumented all the same.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

// The relay between two plain TCP sockets on one strand (AsyncSocket::relayWith).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/AsyncSocket.h"
#include "platform/net/AsyncSocketInternal.h"

namespace kavlo {

using namespace netdetail;

namespace netdetail {

// The relay between two plain TCP sockets on one strand: each leg reads from one socket only
// once everything it read before was written to the other, so a leg holds at most one chunk
// (in a pipe, moved kernel to kernel by splice, or in a buffer of ours where splice is refused).

struct SocketRelay : std::enable_shared_from_this<SocketRelay> {
    struct Leg {
        int from = 0, to = 1;  // indexes into ends
        int pipeRead = -1, pipeWrite = -1;
        std::size_t inPipe = 0;
        ByteBuffer held;  // bytes received before the relay, or the copying leg's chunk
        bool ended = false;
        bool shut = false;
        bool waiting = false;
        bool splice = true;
        std::uint64_t moved = 0;
    };

    std::shared_ptr<AsyncSocket::Core> ends[2];
    Leg legs[2];
    double idleTimeout = -1;
    bool started = false;
    bool stopped = false;
    std::size_t peakHeld = 0;

    ~SocketRelay() {
        for (Leg& l : legs) {
            if (l.pipeRead >= 0) ::close(l.pipeRead);
            if (l.pipeWrite >= 0) ::close(l.pipeWrite);
        }
    }

    AsyncSocket::Core& core(int i) { return *ends[i]; }

    void noteHeld() {
        std::size_t held = 0;
        for (const Leg& l : legs) held += l.inPipe + l.held.size();
        if (held <= peakHeld) return;
        peakHeld = held;
        for (auto& e : ends) e->relayPeakHeld.store(held, std::memory_order_relaxed);
    }

    // Both sockets delivered what was queued for them: the relay takes over.
    void maybeStart() {
        if (started || stopped) return;
        // A leg that fails at once closes both sockets, which drop their references to this.
        const auto keep = shared_from_this();
        for (auto& e : ends)
            if (e->writesInFlight > 0 || !e->writes.empty()) return;
        // A waiting read would take bytes from under the relay: it is stopped (nothing else is
        // pending on the socket now), and its handler comes back here with what it got.
        bool reading = false;
        for (auto& e : ends) {
            if (!e->fillInFlight) continue;
            std::error_code ignored;
            e->sock.cancel(ignored);
            reading = true;
        }
        if (reading) return;
        started = true;
        for (Leg& l : legs) {
            AsyncSocket::Core& src = core(l.from);
            // What the socket received already goes first, then what is to come.
            l.held.append(src.raw.data(), src.raw.size());
            src.raw.release();
            l.ended = src.eof;
            int fds[2];
            if (l.splice && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
                l.pipeRead = fds[0];
                l.pipeWrite = fds[1];
                ::fcntl(l.pipeWrite, F_SETPIPE_SZ, static_cast<int>(kRelayChunk));  // a smaller pipe also works
            } else {
                l.splice = false;
            }
        }
        noteHeld();
        armIdle();
        for (Leg& l : legs) step(l);
    }

    void armIdle() {
        if (idleTimeout < 0) return;
        // The read slot of the first socket stands for the relay's idle time-out.
        core(0).armTimeout(kReadTimeout, idleTimeout);
    }

    void wait(Leg& l, int socket, tcp::socket::wait_type type) {
        l.waiting = true;
        const auto index = static_cast<std::size_t>(&l - legs);
        core(socket).sock.async_wait(
            type, core(socket).onStrand([self = shared_from_this(), index, socket](std::error_code ec) {
                Leg& leg = self->legs[index];
                leg.waiting = false;
                if (self->stopped) return;
                if (ec) return self->fail(socket, ec);
                self->step(leg);
            }));
    }

    void fail(int socket, std::error_code ec) {
        if (stopped) return;
        core(socket).close(connectionLost(ec));
    }

    void moved(Leg& l, std::size_t n) {
        l.moved += n;
        core(l.from).relayedIn.store(l.moved, std::memory_order_relaxed);
        core(l.to).relayedOut.store(l.moved, std::memory_order_relaxed);
        armIdle();
    }

    void step(Leg& l) {
        if (stopped || l.waiting) return;
        const int in = core(l.from).sock.native_handle();
        const int out = core(l.to).sock.native_handle();
        // A busy leg gives the loop back now and then, so other connections get their turn.
        for (int round = 0; round < 16; ++round) {
            if (!l.held.empty() || l.inPipe > 0) {
                // What was received before the relay (or what the copying leg read) goes first.
                const bool fromPipe = l.held.empty();
                const ssize_t n =
                    fromPipe ? ::splice(l.pipeRead, nullptr, out, nullptr, l.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                             : ::send(out, l.held.data(), l.held.size(), MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return wait(l, l.to, tcp::socket::wait_write);
                    const int error = errno;
                    if (error == EPIPE) takePendingSigpipe();
                    return fail(l.to, std::error_code(error, std::system_category()));
                }
                if (fromPipe) l.inPipe -= static_cast<std::size_t>(n);
                else l.held.consume(static_cast<std::size_t>(n));
                moved(l, static_cast<std::size_t>(n));
                continue;
            }
            if (l.ended) {
                // Everything before the end went on: the end goes on too.
                if (!l.shut) {
                    l.shut = true;
                    ::shutdown(out, SHUT_WR);
                }
                return finishIfDone();
            }
            const ssize_t n =
                l.splice ? ::splice(in, nullptr, l.pipeWrite, nullptr, kRelayChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                         : ::recv(in, l.held.prepare(kRelayChunk), kRelayChunk, 0);
            if (n > 0) {
                if (l.splice) {
                    l.inPipe = static_cast<std::size_t>(n);
                    for (auto& e : ends) e->relaySpliced.store(true, std::memory_order_relaxed);
                } else {
                    l.held.commit(static_cast<std::size_t>(n));
                }
                noteHeld();
                continue;
            }
            if (n == 0) {
                l.ended = true;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wait(l, l.from, tcp::socket::wait_read);
            if (l.splice && (errno == EINVAL || errno == ENOSYS)) {
                l.splice = false;  // the kernel will not splice these: copy instead
                continue;
            }
            return fail(l.from, std::error_code(errno, std::system_category()));
        }
        wait(l, l.to, tcp::socket::wait_write);
    }

    static void takePendingSigpipe() {
        sigset_t pipeSet;
        ::sigemptyset(&pipeSet);
        ::sigaddset(&pipeSet, SIGPIPE);
        timespec zero{0, 0};
        ::sigtimedwait(&pipeSet, nullptr, &zero);
    }

    void finishIfDone() {
        if (!legs[0].shut || !legs[1].shut) return;
        // Both peers ended their streams and got everything: the relay is done.
        core(0).close(connectionLost(asio::error::eof));
    }
};

}  // namespace netdetail

void AsyncSocket::Core::relayMayStart() {
    if (std::shared_ptr<SocketRelay> r = relay) r->maybeStart();
}

void AsyncSocket::Core::endRelay(SocketRelay& r, const OptError& error) {
    if (r.stopped) return;
    r.stopped = true;
    for (auto& end : r.ends) {
        if (end.get() != this) end->close(error ? error : OptError(connectionLost(asio::error::eof)));
    }
    for (auto& end : r.ends) end->relay.reset();
}

bool AsyncSocket::Core::relayTookOver() const { return relay->started; }

bool AsyncSocket::relayWith(const AsyncSocketPtr& other, const RelayOptions& options) {
    Core& a = *core_;
    if (!other || other.get() == this || !a.exec->isCurrent()) return false;
    Core& b = *other->core_;
    if (!a.exec->sameStrandAs(*b.exec)) return false;
    for (Core* c : {&a, &b}) {
        // TLS (a handshake too), closing after the writes (lingering too), or relaying already.
        if (c->phase != Phase::kConnected || c->tls || c->closingAfterWrites() || c->relay) return false;
        for (const ReadOp& op : c->reads)
            if (op.kind == ReadOp::kStartTls) return false;
        for (const WriteOp& op : c->writes)
            if (op.tls) return false;
    }
    auto relay = std::make_shared<SocketRelay>();
    relay->ends[0] = core_;
    relay->ends[1] = other->core_;
    relay->legs[0].from = 0;
    relay->legs[0].to = 1;
    relay->legs[1].from = 1;
    relay->legs[1].to = 0;
    relay->idleTimeout = options.idleTimeout;
    for (auto& leg : relay->legs) leg.splice = options.kernelCopy;
    for (Core* c : {&a, &b}) {
        // Reads queued so far are the relay's now; time-outs of their own go with them.
        if (!c->reads.empty() && c->reads.front().started) c->disarmTimeout(kReadTimeout);
        c->reads.clear();
        c->relay = relay;
    }
    relay->maybeStart();
    return true;
}

AsyncSocket::RelayStats AsyncSocket::relayStats() const {
    RelayStats stats;
    stats.bytesIn = core_->relayedIn.load(std::memory_order_relaxed);
    stats.bytesOut = core_->relayedOut.load(std::memory_order_relaxed);
    stats.peakHeld = core_->relayPeakHeld.load(std::memory_order_relaxed);
    stats.spliced = core_->relaySpliced.load(std::memory_order_relaxed);
    return stats;
}

}  // namespace kavlo
