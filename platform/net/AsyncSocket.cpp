// Asio's fences trip GCC's ThreadSanitizer warning; its atomics are instrumented all the same.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "platform/net/AsyncSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/net/IoContextInternal.h"
#include "platform/net/TlsError.h"
#include "platform/net/TlsSettingsInternal.h"

namespace kavlo {

using asio::ip::tcp;
using netdetail::IoCore;
using netdetail::IoStrand;
using netdetail::Strand;

namespace {

constexpr std::size_t kReadAhead = 65536;              // what an idle socket reads ahead
constexpr std::size_t kMinChunk = 4096;                // smallest read from the kernel
constexpr std::size_t kMaxChunk = 1 << 20;             // largest read from the kernel
constexpr std::size_t kTlsChunk = 16384;               // one TLS record
constexpr std::size_t kLandingChunk = 4096;            // what a waiting plain read takes at most
constexpr std::size_t kKeptBuffer = 16384;             // what an emptied buffer may keep
constexpr std::size_t kMaxGatheredWrites = 64;         // queued writes one send carries at most
constexpr auto kLingerTime = std::chrono::seconds(2);  // a closing socket waits this long for the peer
constexpr std::size_t kLingerMaxBytes = 1 << 20;       // and discards at most this much meanwhile
constexpr double kAcceptPause = 0.25;                  // seconds a listener waits when out of descriptors

// Large blocks of finished writes and emptied buffers, kept for the next long read on the same
// thread: relaying a long body then reuses warm memory instead of getting (and clearing) fresh
// pages for every piece. A few per thread, each at most a long read's size.
class BlockBin {
public:
    static constexpr std::size_t kSmallest = 65536;
    static constexpr std::size_t kLargest = kMaxChunk + 65536;
    static constexpr std::size_t kKept = 2;

    static void give(Data&& block) {
        auto& bin = blocks();
        if (block.capacity() < kSmallest || block.capacity() > kLargest || bin.size() >= kKept) return;
        bin.push_back(std::move(block));
    }
    // A block of `size` bytes whose contents are not cleared.
    static Data take(std::size_t size) {
        auto& bin = blocks();
        if (size >= kSmallest) {
            for (auto it = bin.begin(); it != bin.end(); ++it) {
                if (it->capacity() < size) continue;
                Data block = std::move(*it);
                bin.erase(it);
                block.resize(size);  // shrinking, or clearing only what it never held
                return block;
            }
        }
        return Data(size);
    }

private:
    static std::vector<Data>& blocks() {
        thread_local std::vector<Data> bin;
        return bin;
    }
};

// Bytes received and not yet consumed. Grows only as far as a read asks. The block is a Data,
// so a read that takes all of a large buffer takes the block itself instead of a copy.
class ByteBuffer {
public:
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    const std::uint8_t* data() const { return mem_.data() + begin_; }

    // Room for n more bytes at the end; invalidated by any other call.
    std::uint8_t* prepare(std::size_t n) {
        if (mem_.size() - end_ < n) {
            std::size_t live = size();
            if (mem_.size() - live >= n && begin_ > 0) {
                std::memmove(mem_.data(), mem_.data() + begin_, live);
            } else {
                Data mem = BlockBin::take(std::max(live + n, mem_.size() * 2));
                if (live) std::memcpy(mem.data(), mem_.data() + begin_, live);
                BlockBin::give(std::move(mem_));
                mem_ = std::move(mem);
            }
            begin_ = 0;
            end_ = live;
        }
        return mem_.data() + end_;
    }
    // Room for n more bytes that stays where it is until the next commit: an asynchronous read
    // writes there meanwhile, so consuming what is before it must not move or free it.
    std::uint8_t* prepareHeld(std::size_t n) {
        std::uint8_t* room = prepare(n);
        held_ = true;
        return room;
    }
    void commit(std::size_t n) {
        end_ += n;
        held_ = false;
    }
    void append(const std::uint8_t* p, std::size_t n) {
        if (!n) return;
        std::memcpy(prepare(n), p, n);
        commit(n);
    }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_ && !held_) {
            begin_ = end_ = 0;
            // An idle socket keeps no more than a small buffer.
            if (mem_.size() > kKeptBuffer) release();
        }
    }
    Data take(std::size_t n) {
        // All of a block that would be let go anyway, and mostly filled: handed over whole.
        if (n == end_ && begin_ == 0 && !held_ && mem_.size() > kKeptBuffer && n >= mem_.size() / 2) {
            mem_.resize(n);
            Data block = std::move(mem_);
            mem_ = Data();
            begin_ = end_ = 0;
            return block;
        }
        Data d(data(), data() + n);
        consume(n);
        return d;
    }
    Data peek(std::size_t n) const { return Data(data(), data() + n); }
    void release() {
        BlockBin::give(std::move(mem_));
        mem_ = Data();
        begin_ = end_ = 0;
        held_ = false;
    }

private:
    Data mem_;  // its size is the capacity
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool held_ = false;  // a read in flight writes past end_
};

// The TCP socket as the TLS layer sees it: bytes already received (a pre-read ClientHello)
// come first, then the socket's own. The end of the stream is remembered: asio's reactor
// waits for a new readiness edge before reading again after a short read, and after the end
// none comes, so a TLS shutdown that reads on after the peer's close would wait for ever.
class BufferedStream {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    BufferedStream(tcp::socket& socket, ByteBuffer& buffer, bool& ended)
        : socket_(&socket), buffer_(&buffer), ended_(&ended) {}

    executor_type get_executor() { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& bufs) {
                auto ex = asio::get_associated_executor(handler, socket_->get_executor());
                if (buffer_->empty() && !*ended_) {
                    socket_->async_read_some(
                        bufs, asio::bind_executor(ex, [h = std::move(handler), ended = ended_](std::error_code ec,
                                                                                               std::size_t n) mutable {
                            if (ec == asio::error::eof) *ended = true;
                            std::move(h)(ec, n);
                        }));
                    return;
                }
                std::error_code ec;
                std::size_t n = 0;
                if (buffer_->empty()) {
                    ec = asio::error::eof;
                } else {
                    n = asio::buffer_copy(bufs, asio::buffer(buffer_->data(), buffer_->size()));
                    buffer_->consume(n);
                }
                asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_->async_write_some(buffers, std::forward<Token>(token));
    }

private:
    tcp::socket* socket_;
    ByteBuffer* buffer_;
    bool* ended_;
};

using TlsStream = asio::ssl::stream<BufferedStream>;

Error urlError(int code, const char* description, const std::string& reason = {},
               const std::error_code* cause = nullptr) {
    Dictionary info;
    info[kLocalizedDescriptionKey] = Value(description);
    if (!reason.empty()) info[kLocalizedFailureReasonKey] = Value(reason);
    if (cause && *cause && cause->category() == std::system_category()) {
        info[kUnderlyingErrorKey] = Error::make(kPOSIXErrorDomain, cause->value(), cause->message()).toValue();
    }
    return Error(kURLErrorDomain, code, std::move(info));
}

Error timedOut(const char* what) {
    return urlError(urlerror::kTimedOut, "The request timed out.", std::string(what) + " timed out");
}

Error connectionLost(const std::error_code& ec) {
    std::string reason = ec == asio::error::eof ? std::string("closed by the peer") : ec.message();
    return urlError(urlerror::kNetworkConnectionLost, "The network connection was lost.", reason, &ec);
}

Error posixError(int code, const std::string& what) {
    return Error::make(kPOSIXErrorDomain, code, what + ": " + std::strerror(code));
}

std::string addressText(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

bool isTlsFailure(const std::error_code& ec) { return ec.category() == asio::error::get_ssl_category(); }

Error tlsFailure(const std::error_code& ec, SSL* ssl) {
    long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    unsigned long packed = isTlsFailure(ec) ? static_cast<unsigned long>(static_cast<unsigned int>(ec.value())) : 0;
    Error e = makeTlsError(packed, ec.message(), verify);
    ERR_clear_error();  // nothing of this failure stays queued on the pool thread
    return e;
}

enum class Phase { kFresh, kConnecting, kConnected, kListening, kClosed };

// The socket's time-outs, one slot each.
enum TimeoutSlot { kReadTimeout, kWriteTimeout, kConnectTimeout, kHandshakeTimeout, kTimeoutSlots };

struct ReadOp {
    enum Kind { kLength, kDelimiter, kAvailable, kPreread, kStartTls } kind = kLength;
    std::size_t length = 0;  // the length, or the maximum
    Data delimiter;
    double timeout = -1;
    long tag = 0;
    std::size_t scanned = 0;  // delimiter search done up to here
    bool started = false;
    TlsSettingsPtr tls;
};

struct WriteOp {
    Data data;
    double timeout = -1;
    long tag = 0;
    TlsSettingsPtr tls;  // set: the start-TLS marker
};

constexpr std::size_t kRelayChunk = 262144;  // what one leg of a relay holds at most

}  // namespace

struct SocketRelay;

// One listening socket of a listener: the acceptor and its pause (while out of descriptors)
// belong to `strand`, the listener's own or, accepting on every loop, one on the acceptor's loop.
struct ListenAcceptor {
    std::shared_ptr<IoStrand> strand;
    std::unique_ptr<tcp::acceptor> acceptor;
    TimerHandlePtr pause;
    bool stayOnLoop = false;  // accepted sockets stay on this loop, reported on their own strand
};
using ListenAcceptorPtr = std::shared_ptr<ListenAcceptor>;

struct AsyncSocket::Core : std::enable_shared_from_this<AsyncSocket::Core> {
    Core(std::shared_ptr<IoStrand> strandExecutor, ClockPtr c)
        : exec(std::move(strandExecutor)),
          clock(std::move(c)),
          sock(exec->loop()),
          resolver(exec->loop()),
          lingerTimer(exec->loop()),
          deadlineTimer(exec->loop()),
          strandTimeouts(clock.get() == Clock::system().get()) {}
    ~Core() { uncountAccepted(); }

    // Counted among its loop's accepted sockets until closed (the listener spreads by them).
    void countAccepted() {
        counted = true;
        exec->loop().accepted.fetch_add(1, std::memory_order_relaxed);
    }
    void uncountAccepted() {
        if (counted) exec->loop().accepted.fetch_sub(1, std::memory_order_relaxed);
        counted = false;
    }

    // Declared first, so the context outlives every asio object below.
    std::shared_ptr<IoStrand> exec;
    ClockPtr clock;

    // ---- state of the strand (each method below that touches it checks it runs there)
    tcp::socket sock;
    tcp::resolver resolver;
    std::vector<ListenAcceptorPtr> acceptors;  // each acceptor's insides on its own strand
    asio::steady_timer lingerTimer;
    ByteBuffer raw;                           // from the socket, not yet consumed (the TLS layer's input once secure)
    ByteBuffer plain;                         // decrypted, not yet consumed
    std::unique_ptr<std::uint8_t[]> landing;  // a plain socket's waiting read lands here
    std::unique_ptr<TlsStream> tls;
    TlsSettingsPtr tlsSettings;
    Phase phase = Phase::kFresh;
    bool counted = false;  // among its loop's accepted sockets
    std::deque<ReadOp> reads;
    std::deque<WriteOp> writes;
    bool fillInFlight = false;
    bool writeInFlight = false;
    std::size_t writesInFlight = 0;  // queued writes (from the front) the write in flight carries
    bool flushQueued = false;        // a pumpWrites waits for the end of the turn
    Data tlsGathered;                // small writes joined into one TLS record
    bool handshaking = false;
    bool eof = false;
    bool closeAfterWrites = false;  // the peer closed; end once the queued writes are out
    bool closingAfterWrites = false;
    bool lingering = false;
    bool tlsShutDown = false;
    bool transportEnded = false;  // the TCP stream under TLS reached its end
    std::size_t lingerDiscarded = 0;
    std::string connectHost;
    // Set while this socket relays to another one (see relayWith).
    std::shared_ptr<SocketRelay> relay;
    // Time-outs. On the system clock they are deadlines kept here, on the strand, behind one
    // timer that is re-armed only when a deadline comes earlier than the one it waits for: a
    // read or write arms and disarms its time-out without a lock or a system call, and an idle
    // socket without a time-out has no timer at all. Another clock (a test's) gets one timer per
    // time-out through the Clock, so moving it fires them.
    asio::steady_timer deadlineTimer;
    const bool strandTimeouts;
    std::chrono::steady_clock::time_point deadlines[kTimeoutSlots] = {
        std::chrono::steady_clock::time_point::max(), std::chrono::steady_clock::time_point::max(),
        std::chrono::steady_clock::time_point::max(), std::chrono::steady_clock::time_point::max()};
    std::chrono::steady_clock::time_point timerAt = std::chrono::steady_clock::time_point::max();
    std::uint64_t timerGeneration = 0;  // a superseded wait's handler does nothing
    TimerHandlePtr clockTimers[kTimeoutSlots];
    std::uint64_t timeoutSerials[kTimeoutSlots] = {};

    // ---- state any thread reads
    std::atomic<bool> claimed{false};
    std::atomic<Phase> publicPhase{Phase::kFresh};
    std::atomic<bool> secure{false};
    std::atomic<bool> detached{false};
    std::atomic<int> fd{-1};
    std::atomic<std::uint64_t> relayedIn{0}, relayedOut{0};
    std::atomic<std::size_t> relayPeakHeld{0};
    std::atomic<bool> relaySpliced{false};
    mutable Mutex infoMutex;
    std::string localHost GUARDED_BY(infoMutex), peerHost GUARDED_BY(infoMutex);
    std::uint16_t localPort GUARDED_BY(infoMutex) = 0, peerPort GUARDED_BY(infoMutex) = 0;
    bool ipv6 GUARDED_BY(infoMutex) = false;

    mutable Mutex delegateMutex;
    AsyncSocketDelegate* delegate GUARDED_BY(delegateMutex) = nullptr;
    std::weak_ptr<AsyncSocketDelegate> weakDelegate GUARDED_BY(delegateMutex);
    bool weakMode GUARDED_BY(delegateMutex) = false;
    ExecutorPtr delegateExec GUARDED_BY(delegateMutex);
    IoStrand* delegateStrand GUARDED_BY(delegateMutex) = nullptr;  // delegateExec, when it is a strand of this pool
    bool delegateOnOwnStrand GUARDED_BY(delegateMutex) = false;    // delegateExec runs this socket's strand
    std::weak_ptr<AsyncSocket> handle;

    const Strand& strand() const { return exec->strand(); }
    IoCore& io() const { return exec->core(); }

    // Runs `f` on the strand, unless the pool has stopped: at once when called there (its
    // delegate calls then wait for the end of the caller's turn), else as the strand's next task.
    template <class F>
    void run(F&& f) {
        if (exec->isCurrent()) {
            f(*this);
            return;
        }
        io().postChained(strand(), [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
            netdetail::Turn turn;
            f(*self);
        });
    }

    // A completion handler on the strand, run as a turn of it.
    template <class F>
    auto onStrand(F&& f) {
        return asio::bind_executor(strand(), [f = std::forward<F>(f)](auto&&... args) mutable {
            netdetail::Turn turn;
            f(std::forward<decltype(args)>(args)...);
        });
    }

    void setPhase(Phase p) {
        phase = p;
        publicPhase.store(p);
    }

    // ---- delegate calls
    template <class F>
    void notify(F&& f) {
        ExecutorPtr ex;
        IoStrand* sameLoop;
        bool ownStrand;
        {
            MutexLock lock(delegateMutex);
            ex = delegateExec;
            sameLoop = delegateStrand;
            ownStrand = delegateOnOwnStrand;
        }
        if (!ex || detached.load()) return;
        auto call = [self = shared_from_this(), f = std::forward<F>(f)]() mutable { self->callDelegate(f); };
        // A delegate on this socket's own strand is called at the end of the current turn; one
        // on another strand of this pool without a thread hand-over.
        if (ownStrand) netdetail::Turn::runAtEnd(*exec, std::move(call));
        else if (sameLoop) sameLoop->postChained(std::move(call));
        else ex->post(std::move(call));
    }

    // Calls `f` with the delegate now, when there is one and the socket is still wanted.
    template <class F>
    void callDelegate(F& f) {
        if (detached.load()) return;
        AsyncSocketPtr h = handle.lock();
        if (!h) return;
        std::shared_ptr<AsyncSocketDelegate> keep;
        AsyncSocketDelegate* d;
        {
            MutexLock lock(delegateMutex);
            if (weakMode) {
                keep = weakDelegate.lock();
                d = keep.get();
            } else {
                d = delegate;
            }
        }
        if (d) f(*d, *h);
    }

    void setDelegateExecutor(ExecutorPtr executor) REQUIRES(delegateMutex) {
        delegateExec = std::move(executor);
        auto* strand = dynamic_cast<IoStrand*>(delegateExec.get());
        delegateStrand = strand && strand->coreRef() == exec->coreRef() ? strand : nullptr;
        delegateOnOwnStrand = delegateStrand && delegateStrand->sameStrandAs(*exec);
    }

    void copyDelegateFrom(const Core& other) {
        MutexLock2 lock(delegateMutex, other.delegateMutex);
        delegate = other.delegate;
        weakDelegate = other.weakDelegate;
        weakMode = other.weakMode;
        setDelegateExecutor(other.delegateExec);
    }

    // ---- time-outs
    void armTimeout(TimeoutSlot slot, double seconds) {
        KAVLO_ASSERT_ON(exec);
        if (seconds < 0) return;
        if (!strandTimeouts) {
            std::uint64_t serial = ++timeoutSerials[slot];
            clockTimers[slot] = clock->callAfter(seconds, exec, [weak = weak_from_this(), slot, serial] {
                auto self = weak.lock();
                if (self && self->timeoutSerials[slot] == serial) self->timeoutExpired(slot);
            });
            return;
        }
        using namespace std::chrono;
        // Far-off deadlines are capped rather than overflowing the clock's range.
        const auto span = duration<double>(std::min(seconds, 1e9));
        const auto at = steady_clock::now() + duration_cast<steady_clock::duration>(span);
        deadlines[slot] = at;
        if (at < timerAt) waitUntil(at);
    }

    void disarmTimeout(TimeoutSlot slot) {
        if (!strandTimeouts) {
            ++timeoutSerials[slot];
            if (TimerHandlePtr t = std::move(clockTimers[slot])) t->cancel();
            return;
        }
        // The timer stays as it is: when it fires it finds nothing due and waits for what is left.
        deadlines[slot] = std::chrono::steady_clock::time_point::max();
    }

    void waitUntil(std::chrono::steady_clock::time_point at) {
        timerAt = at;
        std::uint64_t generation = ++timerGeneration;
        deadlineTimer.expires_at(at);
        deadlineTimer.async_wait(onStrand([weak = weak_from_this(), generation](std::error_code ec) {
            auto self = weak.lock();
            if (!self || ec || self->timerGeneration != generation) return;
            self->onDeadlineTimer();
        }));
    }

    void onDeadlineTimer() {
        KAVLO_ASSERT_ON(exec);
        timerAt = std::chrono::steady_clock::time_point::max();
        if (phase == Phase::kClosed) return;
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (int slot = 0; slot < kTimeoutSlots; ++slot) {
            if (deadlines[slot] <= now) {
                deadlines[slot] = std::chrono::steady_clock::time_point::max();
                timeoutExpired(static_cast<TimeoutSlot>(slot));
                if (phase == Phase::kClosed) return;
            }
        }
        for (const auto& d : deadlines) next = std::min(next, d);
        if (next != std::chrono::steady_clock::time_point::max()) waitUntil(next);
    }

    void timeoutExpired(TimeoutSlot slot) {
        if (phase == Phase::kClosed) return;
        switch (slot) {
            case kReadTimeout: close(timedOut("read")); break;
            case kWriteTimeout: close(timedOut("write")); break;
            case kConnectTimeout:
                if (phase == Phase::kConnecting) close(timedOut("connect"));
                break;
            case kHandshakeTimeout:
                if (handshaking) close(timedOut("TLS handshake"));
                break;
            case kTimeoutSlots: break;
        }
    }

    // ---- relaying (defined with SocketRelay below)
    // The relay starts once both sockets' writes are out and their waiting reads stopped.
    void relayMayStart();
    void endRelay(SocketRelay& r, const OptError& error);

    // ---- closing

    void close(OptError error) {
        KAVLO_ASSERT_ON(exec);
        if (phase == Phase::kClosed) return;
        bool report = phase != Phase::kFresh;
        setPhase(Phase::kClosed);
        uncountAccepted();
        // A relay ends with either of its sockets, and closes the other.
        if (std::shared_ptr<SocketRelay> r = std::move(relay)) endRelay(*r, error);
        for (int slot = 0; slot < kTimeoutSlots; ++slot) disarmTimeout(static_cast<TimeoutSlot>(slot));
        ++timerGeneration;
        deadlineTimer.cancel();
        std::error_code ignored;
        lingerTimer.cancel();
        resolver.cancel();
        closeAcceptors(acceptors);
        sock.close(ignored);
        fd.store(-1);
        reads.clear();
        // A write in flight keeps its bytes until its handler has run.
        if (writeInFlight && !writes.empty())
            writes.erase(writes.begin() + static_cast<std::ptrdiff_t>(std::min(writesInFlight, writes.size())),
                         writes.end());
        else writes.clear();
        if (!fillInFlight) {
            raw.release();
            plain.release();
            landing.reset();
        }
        if (error)
            log::debug("AsyncSocket: closed: ",
                       error->localizedFailureReason().value_or(error->localizedDescription()));
        if (report) notify([error](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidDisconnect(s, error); });
    }

    // ---- connected set-up
    void becomeConnected() {
        std::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        sock.non_blocking(true, ec);
        setPhase(Phase::kConnected);
        fd.store(sock.native_handle());
        MutexLock lock(infoMutex);
        auto local = sock.local_endpoint(ec);
        if (!ec) {
            localHost = addressText(local.address());
            localPort = local.port();
        }
        auto peer = sock.remote_endpoint(ec);
        if (!ec) {
            peerHost = addressText(peer.address());
            peerPort = peer.port();
            ipv6 = peer.address().is_v6() && !peer.address().to_v6().is_v4_mapped();
        }
    }

    // ---- connect
    void doConnect(std::string host, std::uint16_t port, double timeout) {
        KAVLO_ASSERT_ON(exec);
        if (phase != Phase::kFresh) return;
        setPhase(Phase::kConnecting);
        connectHost = host;
        armTimeout(kConnectTimeout, timeout);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        resolver.async_resolve(
            host, std::to_string(port), tcp::resolver::numeric_service,
            onStrand([self = shared_from_this()](std::error_code ec, tcp::resolver::results_type results) {
                self->onResolved(ec, std::move(results));
            }));
    }

    void onResolved(std::error_code ec, tcp::resolver::results_type results) {
        KAVLO_ASSERT_ON(exec);
        if (phase != Phase::kConnecting) return;
        if (ec || results.empty()) {
            close(urlError(urlerror::kCannotFindHost, "A server with the specified hostname could not be found.",
                           ec ? ec.message() : std::string("no address"), &ec));
            return;
        }
        asio::async_connect(
            sock, results,
            onStrand([self = shared_from_this()](std::error_code e, const tcp::endpoint&) { self->onConnected(e); }));
    }

    void onConnected(std::error_code ec) {
        KAVLO_ASSERT_ON(exec);
        if (phase != Phase::kConnecting) return;
        disarmTimeout(kConnectTimeout);
        if (ec) {
            int code = ec == asio::error::network_unreachable ? urlerror::kNotConnectedToInternet
                                                              : urlerror::kCannotConnectToHost;
            close(urlError(code, "Could not connect to the server.", ec.message(), &ec));
            return;
        }
        becomeConnected();
        std::string host;
        std::uint16_t port;
        {
            MutexLock lock(infoMutex);
            host = peerHost;
            port = peerPort;
        }
        notify([host, port](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidConnectToHost(s, host, port); });
        pump();
    }

    // ---- accept
    // Any thread, once the acceptors are bound (by this socket or handed over): records the
    // local address the socket reports and starts accepting on its strand.
    void beginListening(std::vector<ListenAcceptorPtr> bound) {
        std::error_code ec;
        {
            MutexLock lock(infoMutex);
            auto local = bound.front()->acceptor->local_endpoint(ec);
            localHost = addressText(local.address());
            localPort = local.port();
            ipv6 = local.address().is_v6();
        }
        fd.store(bound.front()->acceptor->native_handle());
        publicPhase.store(Phase::kListening);
        run([bound = std::move(bound)](Core& c) mutable { c.startAccepting(std::move(bound)); });
    }

    void startAccepting(std::vector<ListenAcceptorPtr> bound) {
        KAVLO_ASSERT_ON(exec);
        if (phase != Phase::kFresh) {
            closeAcceptors(bound);
            return;
        }
        setPhase(Phase::kListening);
        acceptors = std::move(bound);
        for (auto& a : acceptors) onAcceptorStrand(a, [self = shared_from_this(), a] { self->accept(a); });
    }

    // On the listener's strand: runs `f` on the acceptor's, at once when that is this one, else
    // as that strand's next task (another loop's acceptor).
    template <class F>
    void onAcceptorStrand(const ListenAcceptorPtr& a, F f) {
        KAVLO_ASSERT_ON(exec);
        if (a->strand->sameStrandAs(*exec)) {
            f();
            return;
        }
        io().post(a->strand->strand(), [f = std::move(f)]() mutable {
            netdetail::Turn turn;
            f();
        });
    }

    // Each on its own strand (an accept in flight then ends as cancelled).
    void closeAcceptors(const std::vector<ListenAcceptorPtr>& list) {
        for (const auto& a : list) {
            onAcceptorStrand(a, [a] {
                if (a->pause) a->pause->cancel();
                a->pause.reset();
                std::error_code ignored;
                a->acceptor->close(ignored);
            });
        }
    }

    // On the acceptor's strand. The listener's phase is read through its atomic: an acceptor of
    // another loop runs apart from the listener's strand.
    void accept(const ListenAcceptorPtr& a) {
        KAVLO_ASSERT_ON(a->strand);
        if (publicPhase.load() != Phase::kListening) return;
        // The accepted socket goes straight to the loop its connection will run on.
        auto childStrand = a->stayOnLoop
                               ? std::make_shared<IoStrand>(exec->coreRef(), io().acceptingLoop(a->strand->loop()))
                               : std::make_shared<IoStrand>(exec->coreRef());
        auto loop = childStrand->loop().get_executor();
        a->acceptor->async_accept(
            loop, asio::bind_executor(a->strand->strand(),
                                      [self = shared_from_this(), a, childStrand](std::error_code ec, auto s) mutable {
                                          netdetail::Turn turn;
                                          self->onAccept(a, ec, tcp::socket(std::move(s)), std::move(childStrand));
                                      }));
    }

    void onAccept(const ListenAcceptorPtr& a, std::error_code ec, tcp::socket s,
                  std::shared_ptr<IoStrand> childStrand) {
        KAVLO_ASSERT_ON(a->strand);
        if (publicPhase.load() != Phase::kListening) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            log::warn("AsyncSocket: accept failed: ", ec.message());
            bool exhausted =
                ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
            if (exhausted) {
                // Out of descriptors: pause this address instead of spinning on the same error;
                // the pending connections wait in the backlog meanwhile.
                std::weak_ptr<Core> weak = weak_from_this();
                std::weak_ptr<ListenAcceptor> weakAcceptor = a;
                a->pause = clock->callAfter(kAcceptPause, a->strand, [weak, weakAcceptor] {
                    auto self = weak.lock();
                    auto acceptor = weakAcceptor.lock();
                    if (self && acceptor) self->accept(acceptor);
                });
            } else {
                accept(a);
            }
            return;
        }
        auto child = std::make_shared<Core>(std::move(childStrand), clock);
        if (a->stayOnLoop) child->countAccepted();
        child->sock = std::move(s);
        child->claimed.store(true);
        child->becomeConnected();
        child->copyDelegateFrom(*this);
        AsyncSocketPtr accepted = AsyncSocket::adopt(child);
        auto report = [accepted](AsyncSocketDelegate& d, AsyncSocket& listener) {
            d.socketDidAcceptNewSocket(listener, accepted);
        };
        if (a->stayOnLoop) {
            // On the accepted socket's own strand: after this handler on this thread, unless
            // it went to a less busy loop.
            child->exec->postChained(
                [self = shared_from_this(), report = std::move(report)]() mutable { self->callDelegate(report); });
        } else {
            notify(std::move(report));
        }
        accept(a);
    }

    // ---- reading
    ByteBuffer& appBuffer() { return tls ? plain : raw; }
    const ByteBuffer& appBuffer() const { return tls ? plain : raw; }
    bool active() const { return phase == Phase::kConnected && !handshaking && !lingering && !relay; }

    void pump() {
        KAVLO_ASSERT_ON(exec);
        pumpReads();
        pumpWrites();
    }

    void finishRead() {
        disarmTimeout(kReadTimeout);
        reads.pop_front();
    }

    void deliverRead(Data data, long tag, bool preread) {
        if (preread) {
            notify([data = std::move(data), tag](AsyncSocketDelegate& d, AsyncSocket& s) mutable {
                d.socketDidPrereadData(s, std::move(data), tag);
            });
        } else {
            notify([data = std::move(data), tag](AsyncSocketDelegate& d, AsyncSocket& s) mutable {
                d.socketDidReadData(s, std::move(data), tag);
            });
        }
    }

    // Bytes the head read would like from the kernel.
    std::size_t wanted() const {
        const ByteBuffer& b = tls ? plain : raw;
        if (reads.empty()) return b.size() < kReadAhead ? kReadAhead - b.size() : 0;
        const ReadOp& op = reads.front();
        switch (op.kind) {
            case ReadOp::kLength:
            case ReadOp::kPreread: return std::max(op.length > b.size() ? op.length - b.size() : 0, kMinChunk);
            case ReadOp::kAvailable: return op.length;
            case ReadOp::kDelimiter:
                return std::max(std::min(op.length > b.size() ? op.length - b.size() : 0, kReadAhead), kMinChunk);
            case ReadOp::kStartTls: return 0;
        }
        return 0;
    }

    // What the head read still lacks when it wants a known length, else 0.
    std::size_t lengthStillNeeded() const {
        if (reads.empty() || reads.front().kind != ReadOp::kLength) return 0;
        const std::size_t have = appBuffer().size();
        return reads.front().length > have ? reads.front().length - have : 0;
    }

    void pumpReads() {
        KAVLO_ASSERT_ON(exec);
        while (active()) {
            ByteBuffer& b = appBuffer();
            if (reads.empty()) {
                if (eof) {
                    if (b.empty()) endAfterEof();
                    return;
                }
                if (!fillInFlight && !closingAfterWrites && b.size() < kReadAhead) startFill();
                return;
            }
            ReadOp& op = reads.front();
            if (op.kind == ReadOp::kStartTls) {
                maybeStartTls();
                return;
            }
            if (!op.started) {
                op.started = true;
                armTimeout(kReadTimeout, op.timeout);
            }
            std::optional<Data> out;
            bool preread = false;
            switch (op.kind) {
                case ReadOp::kLength:
                    if (b.size() >= op.length) out = b.take(op.length);
                    break;
                case ReadOp::kAvailable:
                    if (!b.empty()) out = b.take(std::min(b.size(), op.length));
                    break;
                case ReadOp::kPreread:
                    if (b.size() >= op.length) {
                        out = b.peek(op.length);
                        preread = true;
                    }
                    break;
                case ReadOp::kDelimiter: {
                    std::size_t dl = op.delimiter.size();
                    std::size_t from = op.scanned;
                    const void* hit = nullptr;
                    if (b.size() >= from + dl) hit = memmem(b.data() + from, b.size() - from, op.delimiter.data(), dl);
                    if (hit) {
                        std::size_t len =
                            static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data()) + dl;
                        if (len > op.length) return failTooLong(op);
                        out = b.take(len);
                    } else {
                        if (b.size() >= op.length) return failTooLong(op);
                        op.scanned = b.size() >= dl - 1 ? b.size() - (dl - 1) : 0;
                    }
                    break;
                }
                case ReadOp::kStartTls: break;
            }
            if (out) {
                long tag = op.tag;
                finishRead();
                deliverRead(std::move(*out), tag, preread);
                continue;
            }
            if (eof) {
                // The stream ended first; a pre-read still gets what there is.
                if (op.kind == ReadOp::kPreread && !b.empty()) {
                    long tag = op.tag;
                    Data partial = b.peek(b.size());
                    finishRead();
                    deliverRead(std::move(partial), tag, true);
                }
                close(connectionLost(asio::error::eof));
                return;
            }
            if (!fillInFlight) startFill();
            return;
        }
    }

    void failTooLong(const ReadOp& op) {
        close(urlError(urlerror::kDataLengthExceedsMaximum, "The resource exceeds the maximum size.",
                       "no delimiter within " + std::to_string(op.length) + " bytes"));
    }

    // The peer closed and everything received was consumed.
    void endAfterEof() {
        if (closingAfterWrites) return;  // the writes finish, then the close
        if (writeInFlight || !writes.empty()) {
            closeAfterWrites = true;
            return;
        }
        close(connectionLost(asio::error::eof));
    }

    void startFill() {
        fillInFlight = true;
        if (!tls) {
            // The read waits in the event loop, which makes it when data comes: one system call
            // per arrival, and no re-arming of the descriptor for each wait.
            if (!landing) landing = std::make_unique_for_overwrite<std::uint8_t[]>(kLandingChunk);
            sock.async_read_some(
                asio::buffer(landing.get(), kLandingChunk),
                onStrand([self = shared_from_this()](std::error_code ec, std::size_t n) { self->onLanded(ec, n); }));
            return;
        }
        // Decrypted straight into the buffer, at most a record at a time. A length read gets room
        // for all it still needs at once and no byte past it (the rest of a record waits in the
        // TLS layer): its block fills without regrowing and is then handed over whole.
        const std::size_t need = std::min(lengthStillNeeded(), kMaxChunk);
        const std::size_t room = need > 0 ? need : kTlsChunk;
        std::uint8_t* into = plain.prepareHeld(room);
        tls->async_read_some(
            asio::buffer(into, std::min(room, kTlsChunk)),
            onStrand([self = shared_from_this()](std::error_code ec, std::size_t n) { self->onTlsRead(ec, n); }));
    }

    void onLanded(std::error_code ec, std::size_t n) {
        KAVLO_ASSERT_ON(exec);
        fillInFlight = false;
        if (phase == Phase::kClosed) {
            landing.reset();
            return;
        }
        if (ec == asio::error::eof) eof = true;
        else if (ec && ec != asio::error::operation_aborted) return close(connectionLost(ec));
        if (lingering) {
            lingerDiscarded += n;
            return continueLinger();
        }
        raw.append(landing.get(), n);
        // Stopped for a relay, which takes over with what arrived.
        if (relay) return relayMayStart();
        // A full landing: more may be waiting.
        if (!ec && n == kLandingChunk && !readMore()) return;
        pump();  // also after a stop for the TLS handshake, which starts now
    }

    // Reads on without waiting, as far as the head read wants; false when that closed the socket.
    bool readMore() {
        std::size_t cap = std::min(wanted(), kMaxChunk);
        std::size_t chunk = 4 * kLandingChunk;
        for (std::size_t total = 0; total < cap;) {
            std::error_code ec;
            std::size_t n = std::min(cap - total, chunk);
            std::size_t got = sock.read_some(asio::buffer(raw.prepare(n), n), ec);
            raw.commit(got);
            total += got;
            if (ec == asio::error::eof) {
                eof = true;
                break;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                close(connectionLost(ec));
                return false;
            }
            if (got < n) break;  // drained
            chunk = std::min(2 * chunk, kMaxChunk);
        }
        return true;
    }

    void onTlsRead(std::error_code ec, std::size_t n) {
        KAVLO_ASSERT_ON(exec);
        fillInFlight = false;
        if (phase == Phase::kClosed) return;
        plain.commit(n);
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            eof = true;
        } else if (ec) {
            return close(isTlsFailure(ec) ? tlsFailure(ec, tls->native_handle()) : connectionLost(ec));
        }
        if (lingering) return continueLinger();
        pump();
    }

    // ---- writing
    void pumpWrites() {
        KAVLO_ASSERT_ON(exec);
        if (phase != Phase::kConnected || handshaking || writeInFlight || lingering) return;
        if (writes.empty()) {
            if (relay) relayMayStart();
            else if (closingAfterWrites) beginLinger();
            else if (closeAfterWrites) close(connectionLost(asio::error::eof));
            return;
        }
        if (writes.front().tls) {
            maybeStartTls();
            return;
        }
        // What is queued up to a TLS start goes out in one write: one system call and one wake-up
        // of the peer instead of one per piece (a reply's header and body). Under TLS small
        // pieces are joined into one record.
        std::size_t count = 0, total = 0;
        double timeout = -1;
        for (const WriteOp& w : writes) {
            if (w.tls || count == kMaxGatheredWrites) break;
            if (tls && count > 0 && total + w.data.size() > kTlsChunk) break;
            ++count;
            total += w.data.size();
            if (w.timeout >= 0 && (timeout < 0 || w.timeout < timeout)) timeout = w.timeout;
        }
        writeInFlight = true;
        writesInFlight = count;
        armTimeout(kWriteTimeout, timeout);
        auto done = onStrand([self = shared_from_this()](std::error_code ec, std::size_t) { self->onWritten(ec); });
        if (count == 1) {
            const Data& data = writes.front().data;
            if (tls) asio::async_write(*tls, asio::buffer(data), std::move(done));
            else asio::async_write(sock, asio::buffer(data), std::move(done));
        } else if (tls) {
            tlsGathered.clear();
            tlsGathered.reserve(total);
            for (std::size_t i = 0; i < count; ++i)
                tlsGathered.insert(tlsGathered.end(), writes[i].data.begin(), writes[i].data.end());
            asio::async_write(*tls, asio::buffer(tlsGathered), std::move(done));
        } else {
            std::vector<asio::const_buffer> pieces;
            pieces.reserve(count);
            for (std::size_t i = 0; i < count; ++i) pieces.push_back(asio::buffer(writes[i].data));
            asio::async_write(sock, pieces, std::move(done));
        }
    }

    // A write queued on the strand goes out when the turn ends, with whatever else was written
    // meanwhile; outside a turn at once.
    void flushAtEndOfTurn() {
        if (flushQueued) return;
        if (exec->isCurrent() && netdetail::Turn::runLast(*exec, [self = shared_from_this()] {
                self->flushQueued = false;
                self->pumpWrites();
            })) {
            flushQueued = true;
            return;
        }
        pumpWrites();
    }

    // The owner closes: what it wrote in this turn still goes out first, as far as the kernel
    // takes it at once.
    void closeByOwner() {
        if (flushQueued) {
            flushQueued = false;
            pumpWrites();
        }
        close(std::nullopt);
    }

    void onWritten(std::error_code ec) {
        KAVLO_ASSERT_ON(exec);
        writeInFlight = false;
        disarmTimeout(kWriteTimeout);
        if (phase == Phase::kClosed) {
            writes.clear();
            writesInFlight = 0;
            return;
        }
        if (tlsGathered.capacity() > kKeptBuffer) Data().swap(tlsGathered);
        if (ec) return close(tls && isTlsFailure(ec) ? tlsFailure(ec, tls->native_handle()) : connectionLost(ec));
        for (std::size_t n = std::exchange(writesInFlight, 0); n > 0 && !writes.empty(); --n) {
            long tag = writes.front().tag;
            BlockBin::give(std::move(writes.front().data));
            writes.pop_front();
            notify([tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWriteDataWithTag(s, tag); });
        }
        pumpWrites();
    }

    // ---- TLS
    void maybeStartTls() {
        KAVLO_ASSERT_ON(exec);
        if (reads.empty() || reads.front().kind != ReadOp::kStartTls) return;
        if (writes.empty() || !writes.front().tls || writeInFlight) return;
        if (tls) {
            log::warn("AsyncSocket: TLS was started already; ignoring the second start");
            reads.pop_front();
            writes.pop_front();
            return pump();
        }
        if (fillInFlight) {
            // A read-ahead wait: stop it, the handshake reads from here on.
            std::error_code ignored;
            sock.cancel(ignored);
            return;
        }
        TlsSettingsPtr settings = reads.front().tls;
        reads.pop_front();
        writes.pop_front();
        OptError error;
        SSL* ssl = netdetail::newTlsConnection(*settings, connectHost, &error);
        if (!ssl) return close(error);
        tlsSettings = settings;
        tls = std::make_unique<TlsStream>(BufferedStream(sock, raw, transportEnded), ssl);
        handshaking = true;
        armTimeout(kHandshakeTimeout, settings->handshakeTimeout());
        tls->async_handshake(settings->isServer() ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                             onStrand([self = shared_from_this()](std::error_code ec) { self->onHandshake(ec); }));
    }

    void onHandshake(std::error_code ec) {
        KAVLO_ASSERT_ON(exec);
        handshaking = false;
        disarmTimeout(kHandshakeTimeout);
        if (phase == Phase::kClosed) return;
        if (ec) {
            Error e = tlsFailure(ec, tls->native_handle());
            log::info("AsyncSocket: TLS handshake failed: ", e.localizedFailureReason().value_or(""));
            return close(std::move(e));
        }
        secure.store(true);
        notify([](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidSecure(s); });
        pump();
    }

    // ---- closing after the writes
    void doDisconnectAfterWriting() {
        KAVLO_ASSERT_ON(exec);
        if (phase == Phase::kClosed || closingAfterWrites) return;
        if (relay) return close(std::nullopt);
        if (phase == Phase::kFresh || phase == Phase::kListening) return close(std::nullopt);
        closingAfterWrites = true;
        // Queued reads go; a TLS start stays, since the writes behind it wait for it.
        bool headStarted = !reads.empty() && reads.front().started;
        std::erase_if(reads, [](const ReadOp& op) { return op.kind != ReadOp::kStartTls; });
        if (headStarted) disarmTimeout(kReadTimeout);
        pump();
    }

    // Every write is out: say we are done, and let the peer read it all before the close (a
    // close with unread input resets the connection, and the peer may lose what we sent).
    void beginLinger() {
        lingering = true;
        lingerTimer.expires_after(kLingerTime);
        lingerTimer.async_wait(onStrand([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->close(std::nullopt);
        }));
        if (tls) {
            tls->async_shutdown(onStrand([self = shared_from_this()](std::error_code) {
                self->tlsShutDown = true;
                self->halfClose();
            }));
        } else {
            halfClose();
        }
    }

    void halfClose() {
        if (phase == Phase::kClosed) return;
        std::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        continueLinger();
    }

    void continueLinger() {
        if (phase == Phase::kClosed) return;
        if (tls && !tlsShutDown) return;  // the TLS shutdown reads for now
        if (eof || lingerDiscarded > kLingerMaxBytes) return close(std::nullopt);
        if (fillInFlight) return;  // its handler comes back here
        fillInFlight = true;
        sock.async_wait(tcp::socket::wait_read, onStrand([self = shared_from_this()](std::error_code ec) {
                            self->fillInFlight = false;
                            if (self->phase == Phase::kClosed) return;
                            if (ec) return self->close(std::nullopt);
                            self->discardWhileLingering();
                        }));
    }

    void discardWhileLingering() {
        KAVLO_ASSERT_ON(exec);
        std::uint8_t sink[16384];
        std::error_code ec;
        std::size_t got = sock.read_some(asio::buffer(sink), ec);
        lingerDiscarded += got;
        if (ec == asio::error::eof) eof = true;
        else if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close(std::nullopt);
        continueLinger();
    }
};

// ---------------------------------------------------------------------------------------------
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
            if (e->writeInFlight || !e->writes.empty()) return;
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

// ---------------------------------------------------------------------------------------------

AsyncSocket::AsyncSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

AsyncSocketPtr AsyncSocket::adopt(std::shared_ptr<Core> core) {
    AsyncSocketPtr socket(new AsyncSocket(core));
    core->handle = socket;
    return socket;
}

AsyncSocketPtr AsyncSocket::create(AsyncSocketDelegate* delegate, ExecutorPtr delegateExecutor, IoContextPtr ioContext,
                                   ClockPtr clock) {
    if (!ioContext) ioContext = IoContext::shared();
    if (!clock) clock = Clock::system();
    // A delegate on a strand of the pool: the socket works on that strand too.
    auto strand = std::dynamic_pointer_cast<IoStrand>(delegateExecutor);
    if (!strand || strand->coreRef() != ioContext->core()) strand = std::make_shared<IoStrand>(ioContext->core());
    auto core = std::make_shared<Core>(std::move(strand), std::move(clock));
    {
        MutexLock lock(core->delegateMutex);
        core->delegate = delegate;
        core->setDelegateExecutor(std::move(delegateExecutor));
    }
    return adopt(std::move(core));
}

AsyncSocket::~AsyncSocket() {
    core_->detached.store(true);
    core_->run([](Core& c) { c.closeByOwner(); });
}

void AsyncSocket::setDelegate(AsyncSocketDelegate* delegate, ExecutorPtr executor) {
    MutexLock lock(core_->delegateMutex);
    core_->delegate = delegate;
    core_->weakDelegate.reset();
    core_->weakMode = false;
    core_->setDelegateExecutor(std::move(executor));
}

void AsyncSocket::setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate, ExecutorPtr executor) {
    MutexLock lock(core_->delegateMutex);
    core_->delegate = nullptr;
    core_->weakDelegate = std::move(delegate);
    core_->weakMode = true;
    core_->setDelegateExecutor(std::move(executor));
}

ExecutorPtr AsyncSocket::delegateExecutor() const {
    MutexLock lock(core_->delegateMutex);
    return core_->delegateExec;
}

ExecutorPtr AsyncSocket::socketQueue() const { return core_->exec; }

bool AsyncSocket::sharesThreadWith(const ExecutorPtr& executor) const {
    auto* strand = dynamic_cast<IoStrand*>(executor.get());
    return strand && strand->sameLoopAs(*core_->exec);
}

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A listening socket on `loop` for `endpoint`; with `sharedPort`, one that other listening
// sockets of this user may share the port with.
std::unique_ptr<tcp::acceptor> bindAcceptor(asio::io_context& loop, const tcp::endpoint& endpoint, bool dualStack,
                                            bool sharedPort, std::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(loop);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && sharedPort) acceptor->set_option(ReusePort(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(!dualStack), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return acceptor;
}

ListenAcceptorPtr listenAcceptor(std::shared_ptr<IoStrand> strand, std::unique_ptr<tcp::acceptor> acceptor,
                                 bool stayOnLoop) {
    auto a = std::make_shared<ListenAcceptor>();
    a->strand = std::move(strand);
    a->acceptor = std::move(acceptor);
    a->stayOnLoop = stayOnLoop;
    return a;
}

// Adds to `bound` a listening socket sharing `endpoint`'s port on the loop of each of `others`;
// the first that fails ends it (those bound keep accepting).
std::error_code joinOnOtherLoops(const std::vector<std::shared_ptr<IoStrand>>& others, const tcp::endpoint& endpoint,
                                 bool dualStack, std::vector<ListenAcceptorPtr>& bound) {
    std::error_code ec;
    for (const auto& strand : others) {
        auto more = bindAcceptor(strand->loop(), endpoint, dualStack, true, ec);
        if (ec) break;
        bound.push_back(listenAcceptor(strand, std::move(more), true));
    }
    return ec;
}

// The strands of the acceptors on the pool's other loops, one each: `own` is the listener's.
std::vector<std::shared_ptr<IoStrand>> otherLoopStrands(const std::shared_ptr<IoStrand>& own) {
    std::vector<std::shared_ptr<IoStrand>> strands;
    for (const auto& loop : own->core().loops) {
        if (loop.get() != &own->loop()) strands.push_back(std::make_shared<IoStrand>(own->coreRef(), *loop));
    }
    return strands;
}

}  // namespace

OptError AsyncSocket::acceptOnInterface(const std::string& interface, std::uint16_t port, AcceptOn on) {
    if (core_->claimed.exchange(true)) return posixError(EISCONN, "the socket is already in use");

    struct Candidate {
        asio::ip::address address;
        bool dualStack = false;
        bool optional = false;  // an IPv6 address the host may lack
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    if (interface.empty()) {
        candidates.push_back({asio::ip::address_v6::any(), true, true});
        candidates.push_back({asio::ip::address_v4::any(), false, false});  // used when IPv6 is missing
    } else if (interface == "localhost" || interface == "loopback") {
        candidates.push_back({asio::ip::address_v4::loopback(), false, false});
        candidates.push_back({asio::ip::address_v6::loopback(), false, true});
    } else {
        std::string literal = interface;
        if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
            literal = literal.substr(1, literal.size() - 2);
        auto a = asio::ip::make_address(literal, ec);
        if (ec) {
            core_->claimed.store(false);
            return posixError(EINVAL, "not an interface address: " + interface);
        }
        candidates.push_back({a, false, false});
    }

    // With an ephemeral port on more than one address, the first address picks the port and a
    // clash on another one picks again.
    const int attempts = port == 0 && candidates.size() > 1 ? 8 : 1;
    const bool everyLoop = on == AcceptOn::kEveryLoop;
    const std::vector<std::shared_ptr<IoStrand>> others =
        everyLoop ? otherLoopStrands(core_->exec) : std::vector<std::shared_ptr<IoStrand>>{};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<ListenAcceptorPtr> bound;
        std::uint16_t chosen = port;
        OptError failure;
        bool retry = false;
        bool anyDualStack = false;
        for (const Candidate& c : candidates) {
            if (interface.empty() && !c.dualStack && anyDualStack) continue;  // IPv6 covers IPv4 too
            auto acceptor =
                bindAcceptor(core_->exec->loop(), tcp::endpoint(c.address, chosen), c.dualStack, everyLoop, ec);
            if (ec) {
                bool missing = ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
                               ec.value() == EAFNOSUPPORT;
                if (c.optional && missing) {
                    log::info("AsyncSocket: not listening on ", c.address.to_string(), ": ", ec.message());
                    continue;
                }
                if (ec.value() == EADDRINUSE && port == 0 && !bound.empty()) {
                    retry = true;
                    break;
                }
                failure = posixError(ec.value(),
                                     "cannot listen on " + c.address.to_string() + " port " + std::to_string(chosen));
                break;
            }
            if (c.dualStack) anyDualStack = true;
            if (chosen == 0) chosen = acceptor->local_endpoint().port();
            bound.push_back(listenAcceptor(core_->exec, std::move(acceptor), everyLoop));
            ec = joinOnOtherLoops(others, tcp::endpoint(c.address, chosen), c.dualStack, bound);
            if (ec) {
                failure = posixError(ec.value(), "cannot listen on " + c.address.to_string() + " port " +
                                                     std::to_string(chosen) + " on every loop");
                break;
            }
        }
        if (retry) continue;
        if (!failure && bound.empty()) failure = posixError(EADDRNOTAVAIL, "no address to listen on for " + interface);
        if (failure) {
            core_->claimed.store(false);
            return failure;
        }
        core_->beginListening(std::move(bound));
        return std::nullopt;
    }
    core_->claimed.store(false);
    return posixError(EADDRINUSE, "no common free port on " + interface);
}

OptError AsyncSocket::acceptOnDescriptors(const std::vector<int>& fds, AcceptOn on) {
    if (fds.empty()) return posixError(EBADF, "no listening descriptor");
    if (core_->claimed.exchange(true)) return posixError(EISCONN, "the socket is already in use");
    std::vector<ListenAcceptorPtr> bound;
    const std::vector<std::shared_ptr<IoStrand>> others =
        on == AcceptOn::kEveryLoop ? otherLoopStrands(core_->exec) : std::vector<std::shared_ptr<IoStrand>>{};
    for (int fd : fds) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t optionLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) != 0 || !listening) {
            core_->claimed.store(false);
            return posixError(ENOTSOCK, "descriptor " + std::to_string(fd) + " is not a listening TCP socket");
        }
        auto acceptor = std::make_unique<tcp::acceptor>(core_->exec->loop());
        std::error_code ec;
        acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            // The descriptors already taken stay with their acceptors, which close them.
            core_->claimed.store(false);
            return posixError(ec.value(), "cannot take descriptor " + std::to_string(fd));
        }
        // The passed socket keeps the port through restarts; ours on the other loops join it.
        int shared = 0;
        optionLength = sizeof shared;
        const tcp::endpoint endpoint = acceptor->local_endpoint(ec);
        const bool spread = !ec && !others.empty() &&
                            ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &shared, &optionLength) == 0 && shared != 0;
        bound.push_back(listenAcceptor(core_->exec, std::move(acceptor), spread));
        if (!spread) continue;
        int v6only = 0;
        optionLength = sizeof v6only;
        if (endpoint.address().is_v6()) ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optionLength);
        ec = joinOnOtherLoops(others, endpoint, v6only == 0, bound);
        if (ec) log::warn("AsyncSocket: not accepting on every loop for port ", endpoint.port(), ": ", ec.message());
    }
    core_->beginListening(std::move(bound));
    return std::nullopt;
}

OptError AsyncSocket::connectToHost(const std::string& host, std::uint16_t port, double timeout) {
    if (host.empty()) return Error::make(kURLErrorDomain, urlerror::kBadURL, "The host name is empty.");
    if (core_->claimed.exchange(true)) return posixError(EISCONN, "the socket is already in use");
    core_->publicPhase.store(Phase::kConnecting);
    core_->run([host, port, timeout](Core& c) { c.doConnect(host, port, timeout); });
    return std::nullopt;
}

namespace {
void enqueue(const std::shared_ptr<AsyncSocket::Core>& core, ReadOp op) {
    core->run([op = std::move(op)](AsyncSocket::Core& c) mutable {
        if (c.phase == Phase::kClosed || c.closingAfterWrites || c.relay) return;
        c.reads.push_back(std::move(op));
        c.pumpReads();
    });
}
}  // namespace

void AsyncSocket::readDataToLength(std::size_t length, double timeout, long tag) {
    if (length == 0) {
        log::error("AsyncSocket: a read of 0 bytes was ignored (tag ", tag, ")");
        return;
    }
    ReadOp op;
    op.kind = ReadOp::kLength;
    op.length = length;
    op.timeout = timeout;
    op.tag = tag;
    enqueue(core_, std::move(op));
}

void AsyncSocket::readDataToData(Data delimiter, double timeout, std::size_t maxLength, long tag) {
    if (delimiter.empty() || maxLength == 0) {
        log::error("AsyncSocket: a delimiter read without delimiter or maximum was ignored (tag ", tag, ")");
        return;
    }
    ReadOp op;
    op.kind = ReadOp::kDelimiter;
    op.delimiter = std::move(delimiter);
    op.length = maxLength;
    op.timeout = timeout;
    op.tag = tag;
    enqueue(core_, std::move(op));
}

void AsyncSocket::readDataWithTimeout(double timeout, long tag, std::size_t maxLength) {
    ReadOp op;
    op.kind = ReadOp::kAvailable;
    op.length = maxLength == 0 ? kDefaultReadMaximum : maxLength;
    op.timeout = timeout;
    op.tag = tag;
    enqueue(core_, std::move(op));
}

void AsyncSocket::prereadDataToLength(std::size_t length, double timeout, long tag) {
    if (length == 0) {
        log::error("AsyncSocket: a pre-read of 0 bytes was ignored (tag ", tag, ")");
        return;
    }
    ReadOp op;
    op.kind = ReadOp::kPreread;
    op.length = length;
    op.timeout = timeout;
    op.tag = tag;
    enqueue(core_, std::move(op));
}

void AsyncSocket::writeData(Data data, double timeout, long tag) {
    core_->run([data = std::move(data), timeout, tag](Core& c) mutable {
        // Until a relay starts, writes still go out ahead of it.
        if (c.phase == Phase::kClosed || c.closingAfterWrites || (c.relay && c.relay->started)) return;
        c.writes.push_back(WriteOp{std::move(data), timeout, tag, nullptr});
        c.flushAtEndOfTurn();
    });
}

void AsyncSocket::startTLS(TlsSettingsPtr settings) {
    if (!settings) {
        log::error("AsyncSocket: startTLS without settings was ignored");
        return;
    }
    core_->run([settings](Core& c) {
        if (c.phase == Phase::kClosed) return;
        ReadOp marker;
        marker.kind = ReadOp::kStartTls;
        marker.tls = settings;
        c.reads.push_back(std::move(marker));
        c.writes.push_back(WriteOp{{}, -1, 0, settings});
        c.pump();
    });
}

void AsyncSocket::disconnect() {
    if (!core_->claimed.load()) return;
    core_->run([](Core& c) { c.closeByOwner(); });
}

void AsyncSocket::disconnectAfterWriting() {
    if (!core_->claimed.load()) return;
    core_->run([](Core& c) { c.doDisconnectAfterWriting(); });
}

bool AsyncSocket::relayWith(const AsyncSocketPtr& other, const RelayOptions& options) {
    Core& a = *core_;
    if (!other || other.get() == this || !a.exec->isCurrent()) return false;
    Core& b = *other->core_;
    if (!a.exec->sameStrandAs(*b.exec)) return false;
    for (Core* c : {&a, &b}) {
        if (c->phase != Phase::kConnected || c->tls || c->handshaking || c->closingAfterWrites || c->lingering ||
            c->relay)
            return false;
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

bool AsyncSocket::isConnected() const { return core_->publicPhase.load() == Phase::kConnected; }
bool AsyncSocket::isDisconnected() const {
    Phase p = core_->publicPhase.load();
    return p == Phase::kClosed || p == Phase::kFresh;
}
bool AsyncSocket::isListening() const { return core_->publicPhase.load() == Phase::kListening; }
bool AsyncSocket::isSecure() const { return core_->secure.load() && isConnected(); }

std::string AsyncSocket::connectedHost() const {
    MutexLock lock(core_->infoMutex);
    return core_->peerHost;
}
std::uint16_t AsyncSocket::connectedPort() const {
    MutexLock lock(core_->infoMutex);
    return core_->peerPort;
}
std::string AsyncSocket::localHost() const {
    MutexLock lock(core_->infoMutex);
    return core_->localHost;
}
std::uint16_t AsyncSocket::localPort() const {
    MutexLock lock(core_->infoMutex);
    return core_->localPort;
}
bool AsyncSocket::isIPv6() const {
    MutexLock lock(core_->infoMutex);
    return core_->ipv6;
}
int AsyncSocket::socketFD() const { return core_->fd.load(); }

void AsyncSocket::setUserData(std::shared_ptr<void> data) {
    MutexLock lock(userDataMutex_);
    userData_ = std::move(data);
}
std::shared_ptr<void> AsyncSocket::userData() const {
    MutexLock lock(userDataMutex_);
    return userData_;
}

}  // namespace kavlo
