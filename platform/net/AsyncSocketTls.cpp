// Asio's fences trip GCC's ThreadSanitizer warning; its atomics are instrumented all the same.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

// The socket's TLS layer: OpenSSL over the socket's descriptor through a BIO of ours, the
// handshake, reads, writes and the close_notify, each a call that goes as far as the socket
// lets it and a wait for the socket when it cannot go on.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/net/AsyncSocketInternal.h"
#include "platform/net/TlsSettingsInternal.h"

namespace kavlo {

using namespace netdetail;

namespace netdetail {

namespace {

TlsLayer* layerOf(BIO* bio) { return static_cast<TlsLayer*>(BIO_get_data(bio)); }

int bioRead(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    TlsLayer& t = *layerOf(bio);
    if (!t.received->empty()) {
        const std::size_t n = std::min(t.received->size(), static_cast<std::size_t>(length));
        std::memcpy(out, t.received->data(), n);
        t.received->consume(n);
        if (t.received->empty()) t.received->release();
        return static_cast<int>(n);
    }
    if (t.transportEnded) return 0;
    for (;;) {
        const ssize_t n = ::recv(t.socket->native_handle(), out, static_cast<std::size_t>(length), MSG_DONTWAIT);
        if (n > 0) {
            t.kernelDrained = n < length;
            return static_cast<int>(n);
        }
        if (n == 0) {
            t.transportEnded = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            t.kernelDrained = true;
            BIO_set_retry_read(bio);
            return -1;
        }
        t.transportError = errno;
        return -1;
    }
}

int bioWrite(BIO* bio, const char* in, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    TlsLayer& t = *layerOf(bio);
    for (;;) {
        const ssize_t n =
            ::send(t.socket->native_handle(), in, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
            return -1;
        }
        t.transportError = errno;
        return -1;
    }
}

long bioControl(BIO*, int command, long, void*) {
    // Every byte is handed to the kernel at once: there is nothing to flush or to count.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavlo socket");
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// A received record's plaintext lands here when it is kept in a buffer after all: one block
// per thread, free again as soon as it was copied.
std::uint8_t* threadTlsLanding() {
    thread_local const std::unique_ptr<std::uint8_t[]> block =
        std::make_unique_for_overwrite<std::uint8_t[]>(kTlsChunk);
    return block.get();
}

// Small writes are joined here into one record: free again once the record is sent (a write
// that has to wait keeps what is left of it itself).
std::uint8_t* threadTlsGathering() {
    thread_local const std::unique_ptr<std::uint8_t[]> block =
        std::make_unique_for_overwrite<std::uint8_t[]>(kTlsChunk);
    return block.get();
}

}  // namespace

TlsLayer::TlsLayer(tcp::socket& s, ByteBuffer& r, SSL* connection, TlsSettingsPtr tlsSettings)
    : socket(&s), received(&r), ssl(connection), settings(std::move(tlsSettings)) {
    BIO* bio = BIO_new(socketBioMethod());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);  // one reference for both directions, freed with the SSL
    // Partial writes: a long write goes out record by record as the kernel takes them. Read
    // ahead: one receive takes as many records as the read buffer holds, not a header and then
    // its body. Released buffers: empty record buffers go back between bursts.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl, 1);
    if (settings->isServer()) SSL_set_accept_state(ssl);
    else SSL_set_connect_state(ssl);
}

TlsLayer::~TlsLayer() { SSL_free(ssl); }

TlsLayer::Want TlsLayer::outcome(int result, std::error_code& ec) {
    const int error = SSL_get_error(ssl, result);
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    ec.clear();
    switch (error) {
        case SSL_ERROR_NONE: return Want::kNothing;
        case SSL_ERROR_WANT_READ: return Want::kRead;
        case SSL_ERROR_WANT_WRITE: return Want::kWrite;
        case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; return Want::kNothing;
        case SSL_ERROR_SYSCALL:
            if (transportError) ec = std::error_code(transportError, asio::error::get_system_category());
            else if (queued) ec = std::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            else if (transportEnded) ec = asio::ssl::error::stream_truncated;
            else ec = asio::ssl::error::unspecified_system_error;
            return Want::kNothing;
        case SSL_ERROR_SSL:
            // The TCP stream ended without the peer's close_notify.
            if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                ec = asio::ssl::error::stream_truncated;
            else ec = std::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            return Want::kNothing;
        default: ec = asio::ssl::error::unexpected_result; return Want::kNothing;
    }
}

}  // namespace netdetail

// ---- the handshake

void AsyncSocket::Core::maybeStartTls() {
    KAVLO_ASSERT_ON(exec);
    if (reads.empty() || reads.front().kind != ReadOp::kStartTls) return;
    if (writes.empty() || !writes.front().tls || writesInFlight > 0) return;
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
    tls = std::make_unique<TlsLayer>(sock, raw, ssl, settings);
    armTimeout(kHandshakeTimeout, settings->handshakeTimeout());
    continueHandshake();
}

void AsyncSocket::Core::continueHandshake() {
    ERR_clear_error();
    std::error_code ec;
    const TlsLayer::Want want = tls->outcome(SSL_do_handshake(tls->ssl), ec);
    if (want == TlsLayer::Want::kNothing) return onHandshake(ec);
    waitTransport(want, [](Core& c, std::error_code waited) {
        if (waited) return c.onHandshake(waited);
        c.continueHandshake();
    });
}

void AsyncSocket::Core::onHandshake(std::error_code ec) {
    KAVLO_ASSERT_ON(exec);
    disarmTimeout(kHandshakeTimeout);
    if (phase == Phase::kClosed) return;
    if (ec) {
        Error e = tlsFailure(ec, tls->ssl);
        log::info("AsyncSocket: TLS handshake failed: ", e.localizedFailureReason().value_or(""));
        return close(std::move(e));
    }
    tls->state = TlsState::kSecure;
    secure.store(true);
    notify([](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidSecure(s); });
    pump();
}

// ---- reading

bool AsyncSocket::Core::fillTls() {
    // OpenSSL may hold records read ahead, and the kernel bytes no readiness was reported for
    // yet: read first, and wait for the socket only once both are empty. (Emptied in this
    // handler, so an arrival after it wakes the wait: the loop's one thread polls again only
    // once the handler is done.)
    TlsLayer::Want want = TlsLayer::Want::kRead;
    std::error_code ec;
    std::size_t total = 0;
    if (!tlsReadStarved) {
        // A length read gets room for all it still needs and is decrypted straight into it,
        // so its block fills without regrowing and is then handed over whole; anything else
        // lands a record at a time and is kept at its size.
        const std::size_t cap = std::max<std::size_t>(std::min(wanted(), kMaxChunk), 1);
        tls->kernelDrained = false;  // only a receive in this handler tells
        while (total < cap) {
            const std::size_t need = std::min(lengthStillNeeded(), kMaxChunk);
            const bool direct = need >= kTlsChunk;
            std::uint8_t* into = direct ? plain.prepare(need) : threadTlsLanding();
            std::size_t got = 0;
            ERR_clear_error();
            want = tls->outcome(SSL_read_ex(tls->ssl, into, direct ? need : kTlsChunk, &got), ec);
            if (want != TlsLayer::Want::kNothing || ec) break;
            if (direct) plain.commit(got);
            else plain.append(into, got);
            total += got;
            // The kernel had less than asked and OpenSSL holds nothing more: asking again
            // would only hear that there is nothing.
            if (tls->kernelDrained && !SSL_has_pending(tls->ssl)) {
                want = TlsLayer::Want::kRead;
                break;
            }
        }
        if (want == TlsLayer::Want::kNothing && !ec) return true;  // as much as was wanted
    }
    if (want == TlsLayer::Want::kNothing) {
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            eof = true;
            return true;
        }
        close(isTlsFailure(ec) ? tlsFailure(ec, tls->ssl) : connectionLost(ec));
        return true;
    }
    // Nothing more for now: what came is looked at first, and a fill in the same pass waits.
    tlsReadStarved = true;
    if (total > 0) return true;
    fillInFlight = true;
    if (plain.empty()) plain.release();
    sock.async_wait(want == TlsLayer::Want::kWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
                    onStrand([self = shared_from_this()](std::error_code e) { self->onTlsReadable(e); }));
    return false;
}

void AsyncSocket::Core::onTlsReadable(std::error_code ec) {
    KAVLO_ASSERT_ON(exec);
    fillInFlight = false;
    if (phase == Phase::kClosed || ec == asio::error::operation_aborted) return;
    if (ec) return close(connectionLost(ec));
    if (ending == Ending::kLingering) return continueLinger();
    pump();
}

// ---- writing

void AsyncSocket::Core::startTlsWrite(std::size_t count, std::size_t total) {
    tls->outDone = 0;
    tls->outSize = total;
    tls->outInThreadBlock = count > 1;
    if (!tls->outInThreadBlock) {
        tls->out = writes.front().data.data();
        return continueTlsWrite();
    }
    // Joined pieces fit one record (pumpWrites stops joining there).
    std::uint8_t* block = threadTlsGathering();
    std::size_t at = 0;
    auto w = writes.begin();
    for (std::size_t i = 0; i < count; ++i, ++w) {
        std::memcpy(block + at, w->data.data(), w->data.size());
        at += w->data.size();
    }
    tls->out = block;
    continueTlsWrite();
}

void AsyncSocket::Core::continueTlsWrite() {
    std::error_code ec;
    while (tls->outDone < tls->outSize) {
        std::size_t sent = 0;
        ERR_clear_error();
        const int result = SSL_write_ex(tls->ssl, tls->out + tls->outDone, tls->outSize - tls->outDone, &sent);
        if (result == 1) {
            tls->outDone += sent;
            continue;
        }
        const TlsLayer::Want want = tls->outcome(result, ec);
        if (want == TlsLayer::Want::kNothing) break;
        if (tls->outInThreadBlock) {
            // The thread's block is another socket's once this handler ends: what is left moves
            // here (OpenSSL takes the same bytes from another place on the next try).
            tls->gathered.assign(tls->out + tls->outDone, tls->out + tls->outSize);
            tls->out = tls->gathered.data();
            tls->outSize = tls->gathered.size();
            tls->outDone = 0;
            tls->outInThreadBlock = false;
        }
        // A closed socket's wait ends too, and onWritten lets the carried writes go.
        sock.async_wait(want == TlsLayer::Want::kWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
                        onStrand([self = shared_from_this()](std::error_code e) {
                            if (e || self->phase == Phase::kClosed) return self->onWritten(e);
                            self->continueTlsWrite();
                        }));
        return;
    }
    tls->out = nullptr;
    // Done at once or failed: reported as its own task, as a write that waited is.
    asio::post(onStrand([self = shared_from_this(), ec] { self->onWritten(ec); }));
}

// ---- the end

void AsyncSocket::Core::shutdownTls() {
    ERR_clear_error();
    std::error_code ec;
    const int result = SSL_shutdown(tls->ssl);
    const TlsLayer::Want want = result < 0 ? tls->outcome(result, ec) : TlsLayer::Want::kNothing;
    ERR_clear_error();
    // Only our close_notify is sent: what the peer still sends is discarded while lingering,
    // and its end of the stream ends the wait.
    if (want == TlsLayer::Want::kWrite) {
        return waitTransport(want, [](Core& c, std::error_code waited) {
            if (waited) {
                c.tls->state = TlsState::kShutDown;
                return c.halfClose();
            }
            c.shutdownTls();
        });
    }
    tls->state = TlsState::kShutDown;
    halfClose();
}

}  // namespace kavlo
