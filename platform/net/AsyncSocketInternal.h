#pragma once

// The socket's insides, shared by its files only: the core and its buffers (AsyncSocket.cpp,
// AsyncSocketBuffers.cpp), its TLS layer (AsyncSocketTls.cpp), the listeners
// (AsyncSocketListen.cpp) and the relay (AsyncSocketRelay.cpp). This header pulls in Asio and
// OpenSSL.

#include <openssl/ssl.h>
#include <asio.hpp>
#include <asio/ssl/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/IoContextInternal.h"
#include "platform/net/TlsSettings.h"

namespace kavlo {

namespace netdetail {

using asio::ip::tcp;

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
constexpr std::size_t kRelayChunk = 262144;            // what one leg of a relay holds at most

// ---- buffers (AsyncSocketBuffers.cpp)

// Large blocks of finished writes and emptied buffers, kept for the next long read on the same
// thread: relaying a long body then reuses warm memory instead of getting (and clearing) fresh
// pages for every piece. A few per thread, each at most a long read's size.
class BlockBin {
public:
    static constexpr std::size_t kSmallest = 65536;
    static constexpr std::size_t kLargest = kMaxChunk + 65536;
    static constexpr std::size_t kKept = 2;

    static void give(Data&& block);
    // A block of `size` bytes whose contents are not cleared.
    static Data take(std::size_t size);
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
        if (mem_.size() - end_ < n) makeRoom(n);
        return mem_.data() + end_;
    }
    void commit(std::size_t n) { end_ += n; }
    void append(const std::uint8_t* p, std::size_t n) {
        if (!n) return;
        std::memcpy(prepare(n), p, n);
        commit(n);
    }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) {
            begin_ = end_ = 0;
            // An idle socket keeps no more than a small buffer.
            if (mem_.size() > kKeptBuffer) release();
        }
    }
    Data take(std::size_t n);
    Data peek(std::size_t n) const { return Data(data(), data() + n); }
    void release();

private:
    // Moves what is held to the front, or to a larger block, so that n more bytes fit.
    void makeRoom(std::size_t n);

    Data mem_;  // its size is the capacity
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// ---- errors (AsyncSocket.cpp)

Error urlError(int code, const char* description, const std::string& reason = {},
               const std::error_code* cause = nullptr);
Error timedOut(const char* what);
Error connectionLost(const std::error_code& ec);
Error posixError(int code, const std::string& what);
std::string addressText(const asio::ip::address& a);
bool isTlsFailure(const std::error_code& ec);
Error tlsFailure(const std::error_code& ec, SSL* ssl);

// ---- the core's parts

// Where the socket is in its life. It only moves on: from kFresh to kConnecting and kConnected
// (an accepted socket starts connected) or to kListening, and at last to kClosed.
enum class Phase { kFresh, kConnecting, kConnected, kListening, kClosed };

// How a connection ends, in the order it may go through them (each later one wins). The owner's
// close after writing may come while the socket still connects.
enum class Ending {
    kNone,
    kPeerEnded,  // the peer ended its stream and all it sent was read: closes once the writes are out
    kDraining,   // the owner closes after writing: no more reads, the queued writes go out
    kLingering,  // every write is out and our end sent: a short wait for the peer's end, then the close
};

// A socket's TLS layer, from the start of its handshake on (AsyncSocketTls.cpp). OpenSSL
// reads and writes the socket itself, through a BIO of ours: first the bytes already received
// (a pre-read ClientHello), then the kernel's. Nothing sits between OpenSSL and the kernel,
// and OpenSSL gives its record buffers back whenever they are empty, so a connection waiting
// for bytes holds its SSL object and no buffer.
struct TlsLayer {
    enum class State { kHandshaking, kSecure, kShutDown };
    // What a call that could not finish waits for before it is made again.
    enum class Want { kNothing, kRead, kWrite };

    TlsLayer(tcp::socket& socket, ByteBuffer& received, SSL* ssl, TlsSettingsPtr s);
    ~TlsLayer();
    TlsLayer(const TlsLayer&) = delete;
    TlsLayer& operator=(const TlsLayer&) = delete;

    // What OpenSSL's `result` means: kNothing with `ec` clear when the call did its work, or
    // with `ec` set when it failed (asio::error::eof for the peer's close_notify,
    // stream_truncated for the end of the TCP stream without one, the system's error for a
    // failed send or receive, else OpenSSL's own); kRead or kWrite when it must wait for the
    // socket. Clears OpenSSL's error queue.
    Want outcome(int result, std::error_code& ec);

    tcp::socket* const socket;
    ByteBuffer* const received;
    SSL* const ssl;
    TlsSettingsPtr settings;
    State state = State::kHandshaking;  // kShutDown: our close_notify went (or could not go)
    bool transportEnded = false;        // the TCP stream under TLS reached its end
    bool kernelDrained = false;         // the last receive took all the kernel had
    int transportError = 0;             // errno of the last send or receive that failed

    // The write in flight: its bytes and how many went. They are a queued write's, or small
    // writes joined into one record in the thread's block, kept in `gathered` only while the
    // write waits for the socket.
    const std::uint8_t* out = nullptr;
    std::size_t outSize = 0;
    std::size_t outDone = 0;
    bool outInThreadBlock = false;
    Data gathered;
};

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

// One listening socket of a listener (AsyncSocketListen.cpp).
struct ListenAcceptor;
using ListenAcceptorPtr = std::shared_ptr<ListenAcceptor>;

// The relay between two sockets (AsyncSocketRelay.cpp).
struct SocketRelay;

}  // namespace netdetail

struct AsyncSocket::Core : std::enable_shared_from_this<AsyncSocket::Core> {
    using Phase = netdetail::Phase;
    using Ending = netdetail::Ending;
    using TlsState = netdetail::TlsLayer::State;
    using TimeoutSlot = netdetail::TimeoutSlot;
    using ByteBuffer = netdetail::ByteBuffer;
    using ReadOp = netdetail::ReadOp;
    using WriteOp = netdetail::WriteOp;
    using tcp = asio::ip::tcp;

    Core(std::shared_ptr<netdetail::IoStrand> strandExecutor, ClockPtr c)
        : exec(std::move(strandExecutor)),
          clock(std::move(c)),
          sock(exec->loop()),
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
    std::shared_ptr<netdetail::IoStrand> exec;
    ClockPtr clock;

    // ---- state of the strand (each method below that touches it checks it runs there)
    tcp::socket sock;
    // Made only for a connect, and for a close that lingers: an accepted socket held open
    // carries neither (some 200 bytes each of thousands).
    std::unique_ptr<tcp::resolver> resolver;
    std::vector<netdetail::ListenAcceptorPtr> acceptors;  // each acceptor's insides on its own strand
    std::unique_ptr<asio::steady_timer> lingerTimer;
    ByteBuffer raw;    // from the socket, not yet consumed (the TLS layer's input once secure)
    ByteBuffer plain;  // decrypted, not yet consumed
    // The connection's state: where it is, how it ends, its TLS layer's state (tls->state) and
    // the relay that took it over. The flags below them are facts that may hold in any of these.
    Phase phase = Phase::kFresh;
    Ending ending = Ending::kNone;
    std::unique_ptr<netdetail::TlsLayer> tls;       // set from the start of the TLS handshake on
    std::shared_ptr<netdetail::SocketRelay> relay;  // set while this socket relays to another one (see relayWith)
    bool eof = false;                               // the peer's stream ended: all it sent is in the buffers
    bool fillInFlight = false;                      // a read from the socket (or a wait for its input) is in flight
    std::size_t writesInFlight = 0;  // 0, or the queued writes (from the front) the write in flight carries
    bool flushQueued = false;        // a pumpWrites waits for the end of the turn
    bool counted = false;            // among its loop's accepted sockets
    // Lists, not deques: an empty deque already holds a block of its own, and an idle socket
    // has none of either.
    std::list<ReadOp> reads;
    std::list<WriteOp> writes;
    std::size_t lingerDiscarded = 0;
    std::string connectHost;
    // Time-outs. On the system clock they are deadlines kept here, on the strand, behind one
    // timer that is re-armed only when a deadline comes earlier than the one it waits for: a
    // read or write arms and disarms its time-out without a lock or a system call, and an idle
    // socket without a time-out has no timer at all. Another clock (a test's) gets one timer per
    // time-out through the Clock, so moving it fires them.
    asio::steady_timer deadlineTimer;
    const bool strandTimeouts;
    std::chrono::steady_clock::time_point deadlines[netdetail::kTimeoutSlots] = {
        std::chrono::steady_clock::time_point::max(), std::chrono::steady_clock::time_point::max(),
        std::chrono::steady_clock::time_point::max(), std::chrono::steady_clock::time_point::max()};
    std::chrono::steady_clock::time_point timerAt = std::chrono::steady_clock::time_point::max();
    std::uint64_t timerGeneration = 0;  // a superseded wait's handler does nothing
    TimerHandlePtr clockTimers[netdetail::kTimeoutSlots];
    std::uint64_t timeoutSerials[netdetail::kTimeoutSlots] = {};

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
    netdetail::IoStrand* delegateStrand GUARDED_BY(delegateMutex) =
        nullptr;                                                 // delegateExec, when it is a strand of this pool
    bool delegateOnOwnStrand GUARDED_BY(delegateMutex) = false;  // delegateExec runs this socket's strand
    std::weak_ptr<AsyncSocket> handle;

    const netdetail::Strand& strand() const { return exec->strand(); }
    netdetail::IoCore& io() const { return exec->core(); }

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
        netdetail::IoStrand* sameLoop;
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

    void setDelegateExecutor(ExecutorPtr executor) REQUIRES(delegateMutex);
    void copyDelegateFrom(const Core& other);

    // ---- time-outs
    void armTimeout(TimeoutSlot slot, double seconds);
    void disarmTimeout(TimeoutSlot slot);
    void waitUntil(std::chrono::steady_clock::time_point at);
    void onDeadlineTimer();
    void timeoutExpired(TimeoutSlot slot);

    // ---- relaying (AsyncSocketRelay.cpp)
    // The relay starts once both sockets' writes are out and their waiting reads stopped.
    void relayMayStart();
    void endRelay(netdetail::SocketRelay& r, const OptError& error);
    // The relay took over from reads and writes (both sockets' queued writes are out).
    bool relayStarted() const { return relay && relayTookOver(); }
    bool relayTookOver() const;  // with `relay` set

    // ---- closing
    void close(OptError error);

    // ---- connected set-up
    void becomeConnected();

    // ---- connect
    void doConnect(std::string host, std::uint16_t port, double timeout);
    void onResolved(std::error_code ec, tcp::resolver::results_type results);
    void onConnected(std::error_code ec);

    // ---- accept (AsyncSocketListen.cpp)
    // Any thread, once the acceptors are bound (by this socket or handed over): records the
    // local address the socket reports and starts accepting on its strand.
    void beginListening(std::vector<netdetail::ListenAcceptorPtr> bound);
    void startAccepting(std::vector<netdetail::ListenAcceptorPtr> bound);
    // On the listener's strand: runs `f` on the acceptor's, at once when that is this one, else
    // as that strand's next task (another loop's acceptor).
    template <class F>
    void onAcceptorStrand(const netdetail::ListenAcceptorPtr& a, F f);
    // Each on its own strand (an accept in flight then ends as cancelled).
    void closeAcceptors(const std::vector<netdetail::ListenAcceptorPtr>& list);
    // On the acceptor's strand. The listener's phase is read through its atomic: an acceptor of
    // another loop runs apart from the listener's strand.
    void accept(const netdetail::ListenAcceptorPtr& a);
    void onAccept(const netdetail::ListenAcceptorPtr& a, std::error_code ec, tcp::socket s,
                  std::shared_ptr<netdetail::IoStrand> childStrand);

    // ---- reading
    ByteBuffer& appBuffer() { return tls ? plain : raw; }
    const ByteBuffer& appBuffer() const { return tls ? plain : raw; }
    bool handshaking() const { return tls && tls->state == TlsState::kHandshaking; }
    // The owner asked for the close after writing (it may linger already).
    bool closingAfterWrites() const { return ending == Ending::kDraining || ending == Ending::kLingering; }
    // Reads are served: connected, neither in a TLS handshake, nor lingering, nor relaying.
    bool active() const {
        return phase == Phase::kConnected && !handshaking() && ending != Ending::kLingering && !relay;
    }

    void pump();
    void finishRead();
    void deliverRead(Data data, long tag, bool preread);
    // Bytes the head read would like from the kernel.
    std::size_t wanted() const;
    // What the head read still lacks when it wants a known length, else 0.
    std::size_t lengthStillNeeded() const;
    void pumpReads();
    void failTooLong(const ReadOp& op);
    // The peer closed and everything received was consumed.
    void endAfterEof();
    // Reads for the head read, or ahead. True when it took bytes (or the end, or closed the
    // socket) at once: the reads are looked at again. False when it waits for the socket.
    bool startFill();
    // A plain socket's fill: a wait for bytes, then one read of what came into `landing`.
    void waitReadable();
    void onReadable(std::error_code ec);
    void onLanded(std::error_code ec, std::size_t n, const std::uint8_t* landing);
    // Reads on without waiting, as far as the head read wants; false when that closed the socket.
    bool readMore();
    // A TLS socket's fill: what OpenSSL and the kernel hold already, decrypted at once, and a
    // wait for the socket only when there is nothing (AsyncSocketTls.cpp).
    bool fillTls();
    void onTlsReadable(std::error_code ec);
    // Set while one pumpReads runs, once the kernel had nothing more: a later fill in the same
    // pass waits at once instead of asking again. Only within one handler, since the readiness
    // the event loop saw before may have gone unclaimed in between.
    bool tlsReadStarved = false;

    // ---- writing
    void pumpWrites();
    // A write queued on the strand goes out when the turn ends, with whatever else was written
    // meanwhile; outside a turn at once.
    void flushAtEndOfTurn();
    // The owner closes: what it wrote in this turn still goes out first, as far as the kernel
    // takes it at once.
    void closeByOwner();
    void onWritten(std::error_code ec);

    // ---- TLS (AsyncSocketTls.cpp)
    void maybeStartTls();
    // The handshake goes on as far as the bytes at hand take it, then waits for the socket.
    void continueHandshake();
    void onHandshake(std::error_code ec);
    // Encrypts and sends the first `count` queued writes (`total` bytes, joined when more than
    // one); onWritten follows as its own task.
    void startTlsWrite(std::size_t count, std::size_t total);
    void continueTlsWrite();
    // Sends our close_notify, then the half-close.
    void shutdownTls();
    // Waits for the socket to become readable or writable, then calls `next(core, ec)` unless
    // the socket was closed meanwhile.
    template <class F>
    void waitTransport(netdetail::TlsLayer::Want want, F next) {
        sock.async_wait(want == netdetail::TlsLayer::Want::kWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
                        onStrand([self = shared_from_this(), next = std::move(next)](std::error_code ec) mutable {
                            if (self->phase == Phase::kClosed) return;
                            next(*self, ec);
                        }));
    }

    // ---- closing after the writes
    void doDisconnectAfterWriting();
    // Every write is out: say we are done, and let the peer read it all before the close (a
    // close with unread input resets the connection, and the peer may lose what we sent).
    void beginLinger();
    void halfClose();
    void continueLinger();
    void discardWhileLingering();
};

}  // namespace kavlo
