// Asio's fences trip GCC's ThreadSanitizer warning; its atomics are instrumented all the same.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

// The socket's core: connecting, reading, writing, TLS and closing, on the socket's strand, and
// the public methods that hand work to it. The buffers, the listeners and the relay have files
// of their own (AsyncSocketInternal.h names them).

#include "platform/net/AsyncSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/net/AsyncSocketInternal.h"
#include "platform/net/TlsError.h"
#include "platform/net/TlsSettingsInternal.h"

namespace kavlo {

using namespace netdetail;

namespace netdetail {

Error urlError(int code, const char* description, const std::string& reason, const std::error_code* cause) {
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

}  // namespace netdetail

// ---- delegate calls

void AsyncSocket::Core::setDelegateExecutor(ExecutorPtr executor) {
    delegateExec = std::move(executor);
    auto* strand = dynamic_cast<IoStrand*>(delegateExec.get());
    delegateStrand = strand && strand->coreRef() == exec->coreRef() ? strand : nullptr;
    delegateOnOwnStrand = delegateStrand && delegateStrand->sameStrandAs(*exec);
}

void AsyncSocket::Core::copyDelegateFrom(const Core& other) {
    MutexLock2 lock(delegateMutex, other.delegateMutex);
    delegate = other.delegate;
    weakDelegate = other.weakDelegate;
    weakMode = other.weakMode;
    setDelegateExecutor(other.delegateExec);
}

// ---- time-outs

void AsyncSocket::Core::armTimeout(TimeoutSlot slot, double seconds) {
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

void AsyncSocket::Core::disarmTimeout(TimeoutSlot slot) {
    if (!strandTimeouts) {
        ++timeoutSerials[slot];
        if (TimerHandlePtr t = std::move(clockTimers[slot])) t->cancel();
        return;
    }
    // The timer stays as it is: when it fires it finds nothing due and waits for what is left.
    deadlines[slot] = std::chrono::steady_clock::time_point::max();
}

void AsyncSocket::Core::waitUntil(std::chrono::steady_clock::time_point at) {
    timerAt = at;
    std::uint64_t generation = ++timerGeneration;
    deadlineTimer.expires_at(at);
    deadlineTimer.async_wait(onStrand([weak = weak_from_this(), generation](std::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || self->timerGeneration != generation) return;
        self->onDeadlineTimer();
    }));
}

void AsyncSocket::Core::onDeadlineTimer() {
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

void AsyncSocket::Core::timeoutExpired(TimeoutSlot slot) {
    if (phase == Phase::kClosed) return;
    switch (slot) {
        case kReadTimeout: close(timedOut("read")); break;
        case kWriteTimeout: close(timedOut("write")); break;
        case kConnectTimeout:
            if (phase == Phase::kConnecting) close(timedOut("connect"));
            break;
        case kHandshakeTimeout:
            if (handshaking()) close(timedOut("TLS handshake"));
            break;
        case kTimeoutSlots: break;
    }
}

// ---- closing

void AsyncSocket::Core::close(OptError error) {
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
    if (lingerTimer) lingerTimer->cancel();
    if (resolver) resolver->cancel();
    closeAcceptors(acceptors);
    sock.close(ignored);
    fd.store(-1);
    reads.clear();
    // A write in flight keeps its bytes until its handler has run.
    if (writesInFlight > 0 && !writes.empty())
        writes.erase(std::next(writes.begin(), static_cast<std::ptrdiff_t>(std::min(writesInFlight, writes.size()))),
                     writes.end());
    else writes.clear();
    if (!fillInFlight) {
        raw.release();
        plain.release();
    }
    if (error)
        log::debug("AsyncSocket: closed: ", error->localizedFailureReason().value_or(error->localizedDescription()));
    if (report) notify([error](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidDisconnect(s, error); });
}

// ---- connected set-up

void AsyncSocket::Core::becomeConnected() {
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

void AsyncSocket::Core::doConnect(std::string host, std::uint16_t port, double timeout) {
    KAVLO_ASSERT_ON(exec);
    if (phase != Phase::kFresh) return;
    setPhase(Phase::kConnecting);
    connectHost = host;
    armTimeout(kConnectTimeout, timeout);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    resolver = std::make_unique<tcp::resolver>(exec->loop());
    resolver->async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        onStrand([self = shared_from_this()](std::error_code ec, tcp::resolver::results_type results) {
            self->onResolved(ec, std::move(results));
        }));
}

void AsyncSocket::Core::onResolved(std::error_code ec, tcp::resolver::results_type results) {
    KAVLO_ASSERT_ON(exec);
    if (phase != Phase::kConnecting) return;
    if (ec || results.empty()) {
        close(urlError(urlerror::kCannotFindHost, "A server with the specified hostname could not be found.",
                       ec ? ec.message() : std::string("no address"), &ec));
        return;
    }
    asio::async_connect(sock, results, onStrand([self = shared_from_this()](std::error_code e, const tcp::endpoint&) {
                            self->onConnected(e);
                        }));
}

void AsyncSocket::Core::onConnected(std::error_code ec) {
    KAVLO_ASSERT_ON(exec);
    if (phase != Phase::kConnecting) return;
    disarmTimeout(kConnectTimeout);
    if (ec) {
        int code =
            ec == asio::error::network_unreachable ? urlerror::kNotConnectedToInternet : urlerror::kCannotConnectToHost;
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

// ---- reading

void AsyncSocket::Core::pump() {
    KAVLO_ASSERT_ON(exec);
    pumpReads();
    pumpWrites();
}

void AsyncSocket::Core::finishRead() {
    disarmTimeout(kReadTimeout);
    reads.pop_front();
}

void AsyncSocket::Core::deliverRead(Data data, long tag, bool preread) {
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

std::size_t AsyncSocket::Core::wanted() const {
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

std::size_t AsyncSocket::Core::lengthStillNeeded() const {
    if (reads.empty() || reads.front().kind != ReadOp::kLength) return 0;
    const std::size_t have = appBuffer().size();
    return reads.front().length > have ? reads.front().length - have : 0;
}

void AsyncSocket::Core::pumpReads() {
    KAVLO_ASSERT_ON(exec);
    struct EndOfPass {
        bool& starved;
        ~EndOfPass() { starved = false; }
    } endOfPass{tlsReadStarved};
    while (active()) {
        ByteBuffer& b = appBuffer();
        if (reads.empty()) {
            if (eof) {
                if (b.empty()) endAfterEof();
                return;
            }
            if (!fillInFlight && !closingAfterWrites() && b.size() < kReadAhead && startFill()) continue;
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
                    std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data()) + dl;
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
        if (!fillInFlight && startFill()) continue;
        return;
    }
}

void AsyncSocket::Core::failTooLong(const ReadOp& op) {
    close(urlError(urlerror::kDataLengthExceedsMaximum, "The resource exceeds the maximum size.",
                   "no delimiter within " + std::to_string(op.length) + " bytes"));
}

void AsyncSocket::Core::endAfterEof() {
    if (closingAfterWrites()) return;  // the writes finish, then the close
    if (writesInFlight > 0 || !writes.empty()) {
        ending = Ending::kPeerEnded;
        return;
    }
    close(connectionLost(asio::error::eof));
}

bool AsyncSocket::Core::startFill() {
    if (tls) return fillTls();
    fillInFlight = true;
    // The wait holds no memory: the bytes are read when the event loop says they are there,
    // into this thread's landing block, and kept in the buffer from there. One system call
    // per arrival, no re-arming of the descriptor for each wait, and an idle connection
    // costs only its objects.
    if (raw.empty()) raw.release();
    waitReadable();
    return false;
}

namespace {

// Where a plain socket's read lands before it is kept: one block per thread, since it is free
// again as soon as the read's handler has copied it.
std::uint8_t* threadLanding() {
    thread_local const std::unique_ptr<std::uint8_t[]> block =
        std::make_unique_for_overwrite<std::uint8_t[]>(kLandingChunk);
    return block.get();
}

}  // namespace

void AsyncSocket::Core::waitReadable() {
    sock.async_wait(tcp::socket::wait_read,
                    onStrand([self = shared_from_this()](std::error_code ec) { self->onReadable(ec); }));
}

void AsyncSocket::Core::onReadable(std::error_code ec) {
    KAVLO_ASSERT_ON(exec);
    std::size_t n = 0;
    std::uint8_t* landing = threadLanding();
    if (!ec && phase != Phase::kClosed) {
        n = sock.read_some(asio::buffer(landing, kLandingChunk), ec);
        // Woken with nothing to read after all: the wait goes on.
        if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
    }
    onLanded(ec, n, landing);
}

void AsyncSocket::Core::onLanded(std::error_code ec, std::size_t n, const std::uint8_t* landing) {
    KAVLO_ASSERT_ON(exec);
    fillInFlight = false;
    if (phase == Phase::kClosed) return;
    if (ec == asio::error::eof) eof = true;
    else if (ec && ec != asio::error::operation_aborted) return close(connectionLost(ec));
    if (ending == Ending::kLingering) {
        lingerDiscarded += n;
        return continueLinger();
    }
    raw.append(landing, n);
    // Stopped for a relay, which takes over with what arrived.
    if (relay) return relayMayStart();
    // A full landing: more may be waiting.
    if (!ec && n == kLandingChunk && !readMore()) return;
    pump();  // also after a stop for the TLS handshake, which starts now
}

bool AsyncSocket::Core::readMore() {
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

// ---- writing

void AsyncSocket::Core::pumpWrites() {
    KAVLO_ASSERT_ON(exec);
    if (phase != Phase::kConnected || handshaking() || writesInFlight > 0 || ending == Ending::kLingering) return;
    if (writes.empty()) {
        if (relay) relayMayStart();
        else if (ending == Ending::kDraining) beginLinger();
        else if (ending == Ending::kPeerEnded) close(connectionLost(asio::error::eof));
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
    writesInFlight = count;
    armTimeout(kWriteTimeout, timeout);
    if (tls) return startTlsWrite(count, total);
    auto done = onStrand([self = shared_from_this()](std::error_code ec, std::size_t) { self->onWritten(ec); });
    if (count == 1) {
        asio::async_write(sock, asio::buffer(writes.front().data), std::move(done));
    } else {
        std::vector<asio::const_buffer> pieces;
        pieces.reserve(count);
        auto w = writes.begin();
        for (std::size_t i = 0; i < count; ++i, ++w) pieces.push_back(asio::buffer(w->data));
        asio::async_write(sock, pieces, std::move(done));
    }
}

void AsyncSocket::Core::flushAtEndOfTurn() {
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

void AsyncSocket::Core::closeByOwner() {
    if (flushQueued) {
        flushQueued = false;
        pumpWrites();
    }
    close(std::nullopt);
}

void AsyncSocket::Core::onWritten(std::error_code ec) {
    KAVLO_ASSERT_ON(exec);
    // From here the write is no longer in flight: a close below drops every queued write.
    const std::size_t carried = std::exchange(writesInFlight, 0);
    disarmTimeout(kWriteTimeout);
    if (phase == Phase::kClosed) {
        writes.clear();
        return;
    }
    if (tls && tls->gathered.capacity() > 0) Data().swap(tls->gathered);
    if (ec) return close(tls && isTlsFailure(ec) ? tlsFailure(ec, tls->ssl) : connectionLost(ec));
    for (std::size_t n = carried; n > 0 && !writes.empty(); --n) {
        long tag = writes.front().tag;
        BlockBin::give(std::move(writes.front().data));
        writes.pop_front();
        notify([tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWriteDataWithTag(s, tag); });
    }
    pumpWrites();
}

// ---- closing after the writes

void AsyncSocket::Core::doDisconnectAfterWriting() {
    KAVLO_ASSERT_ON(exec);
    if (phase == Phase::kClosed || closingAfterWrites()) return;
    if (relay) return close(std::nullopt);
    if (phase == Phase::kFresh || phase == Phase::kListening) return close(std::nullopt);
    ending = Ending::kDraining;
    // Queued reads go; a TLS start stays, since the writes behind it wait for it.
    bool headStarted = !reads.empty() && reads.front().started;
    std::erase_if(reads, [](const ReadOp& op) { return op.kind != ReadOp::kStartTls; });
    if (headStarted) disarmTimeout(kReadTimeout);
    pump();
}

void AsyncSocket::Core::beginLinger() {
    ending = Ending::kLingering;
    if (!lingerTimer) lingerTimer = std::make_unique<asio::steady_timer>(exec->loop());
    lingerTimer->expires_after(kLingerTime);
    lingerTimer->async_wait(onStrand([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->close(std::nullopt);
    }));
    if (tls) shutdownTls();
    else halfClose();
}

void AsyncSocket::Core::halfClose() {
    if (phase == Phase::kClosed) return;
    std::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    continueLinger();
}

void AsyncSocket::Core::continueLinger() {
    if (phase == Phase::kClosed) return;
    if (tls && tls->state != TlsState::kShutDown) return;  // the TLS shutdown reads for now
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

void AsyncSocket::Core::discardWhileLingering() {
    KAVLO_ASSERT_ON(exec);
    std::uint8_t sink[16384];
    std::error_code ec;
    std::size_t got = sock.read_some(asio::buffer(sink), ec);
    lingerDiscarded += got;
    if (ec == asio::error::eof) eof = true;
    else if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close(std::nullopt);
    continueLinger();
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
        if (c.phase == Phase::kClosed || c.closingAfterWrites() || c.relay) return;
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
        if (c.phase == Phase::kClosed || c.closingAfterWrites() || c.relayStarted()) return;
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
        // A relay reads from and writes to the socket itself: a handshake would fight it for the bytes.
        if (c.phase == Phase::kClosed || c.relay) return;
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
