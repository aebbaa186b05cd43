#include "tests/standins/RawStandin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"

namespace kavlo::standin {

namespace {

// A client that lists TLS 1.3 in its supported versions is refused with a protocol_version alert.
int refuseTls13Offers(SSL* ssl, int* alert, void*) {
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) != 1 || len < 1) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    const std::size_t listLength = std::min<std::size_t>(ext[0], len - 1);
    for (std::size_t i = 1; i + 1 <= listLength; i += 2) {
        if (ext[i] == 0x03 && ext[i + 1] == 0x04) {
            *alert = SSL_AD_PROTOCOL_VERSION;
            return SSL_CLIENT_HELLO_ERROR;
        }
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

constexpr std::size_t kMaxHeader = 1 << 20;
constexpr unsigned long long kMaxBody = 64ull << 20;

std::string sslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown TLS error" : text;
}

// A peer that closes early must fail our write, not raise SIGPIPE in the test process (OpenSSL
// writes with write(2), which has no MSG_NOSIGNAL). A signal raised while blocked stays pending
// on this thread and dies with it.
void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The Content-Length of a request header (up to and including the blank line); 0 when absent.
std::optional<unsigned long long> contentLength(std::string_view header) {
    std::size_t pos = header.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < header.size()) {
        std::size_t start = pos + 2;
        std::size_t end = header.find("\r\n", start);
        if (end == std::string_view::npos) break;
        std::string_view line = header.substr(start, end - start);
        std::size_t colon = line.find(':');
        constexpr std::string_view kName = "content-length";
        if (colon != std::string_view::npos && ascii::iequals(line.substr(0, colon), kName)) {
            std::string value(line.substr(colon + 1));
            char* rest = nullptr;
            unsigned long long n = std::strtoull(value.c_str(), &rest, 10);
            if (rest == value.c_str() || n > kMaxBody) return std::nullopt;
            return n;
        }
        pos = end;
    }
    return 0;
}

}  // namespace

const char* const RawStandin::kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// ---- Conn ----

RawStandin::Conn::~Conn() {
    close();
    if (ssl_) SSL_free(ssl_);
}

bool RawStandin::Conn::stopping() const { return server_.stopping_.load(); }

RawStandin::Conn::Wait RawStandin::Conn::waitFor(short events, int timeoutMs) {
    if (fd_ < 0) return Wait::error;
    pollfd fds[2] = {{fd_, events, 0}, {server_.stopPipe_[0], POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::error;
        if (fds[1].revents) return Wait::stop;
        if (n == 0) return Wait::error;
        return Wait::ready;
    }
}

bool RawStandin::Conn::handshake() {
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl_);
        if (r == 1) {
            std::lock_guard lock(server_.mutex_);
            server_.versions_.emplace_back(SSL_get_version(ssl_));
            return true;
        }
        int e = SSL_get_error(ssl_, r);
        Wait w = Wait::error;
        if (e == SSL_ERROR_WANT_READ) w = waitFor(POLLIN);
        else if (e == SSL_ERROR_WANT_WRITE) w = waitFor(POLLOUT);
        if (w != Wait::ready) {
            if (w == Wait::error) log::debug("RawStandin: TLS handshake failed: ", sslErrors());
            return false;
        }
    }
}

long RawStandin::Conn::readSome() {
    if (fd_ < 0 || peerClosed_) return peerClosed_ ? 0 : -1;
    char chunk[16384];
    for (;;) {
        if (stopping()) return -1;
        short want = POLLIN;
        if (ssl_) {
            ERR_clear_error();
            int n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return n;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
                peerClosed_ = true;  // close_notify, or a plain FIN without one
                return 0;
            }
            if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
            else if (e != SSL_ERROR_WANT_READ) return -1;
        } else {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return n;
            }
            if (n == 0) {
                peerClosed_ = true;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        }
        if (waitFor(want) != Wait::ready) return -1;
    }
}

std::optional<std::string> RawStandin::Conn::peekRequest() {
    for (;;) {
        std::size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t headerSize = end + 4;
            auto length = contentLength(std::string_view(buffer_).substr(0, headerSize));
            if (!length) return std::nullopt;
            std::size_t total = headerSize + static_cast<std::size_t>(*length);
            if (buffer_.size() >= total) return buffer_.substr(0, total);
        } else if (buffer_.size() > kMaxHeader) {
            return std::nullopt;
        }
        if (readSome() <= 0) return std::nullopt;
    }
}

std::optional<std::string> RawStandin::Conn::readRequest() {
    auto request = peekRequest();
    if (!request) return std::nullopt;
    buffer_.erase(0, request->size());
    ++consumed_;
    server_.record(*request);
    return request;
}

bool RawStandin::Conn::send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0 || stopping()) return false;
        short want = POLLOUT;
        if (ssl_) {
            ERR_clear_error();
            int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ) want = POLLIN;
            else if (e != SSL_ERROR_WANT_WRITE) return false;
        } else {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        }
        if (waitFor(want) != Wait::ready) return false;
    }
    return true;
}

bool RawStandin::Conn::sleepMs(int ms) {
    pollfd stop{server_.stopPipe_[0], POLLIN, 0};
    int n;
    while ((n = ::poll(&stop, 1, ms)) < 0 && errno == EINTR) {}
    return n == 0;
}

void RawStandin::Conn::holdUntilClosed() {
    while (readSome() > 0) buffer_.clear();
}

void RawStandin::Conn::close() {
    if (fd_ < 0) return;
    if (ssl_) SSL_shutdown(ssl_);  // one try at close_notify; the socket does not wait for it
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
}

void RawStandin::Conn::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

// ---- RawStandin ----

RawStandin::RawStandin() : RawStandin(Options{}) {}

RawStandin::RawStandin(Options options) : options_(std::move(options)), handler_(respond(kOk)) {}

RawStandin::~RawStandin() { stop(); }

bool RawStandin::start() {
    if (listenFd_ >= 0) return true;
    if (stopping_.load()) return false;  // not restartable
    if (options_.tls) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_, options_.certificateChainFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_) != 1) {
            log::error("RawStandin: cannot load the certificate ", options_.certificateChainFile, ": ", sslErrors());
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
            return false;
        }
        SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (options_.refuseTls13) SSL_CTX_set_client_hello_cb(ctx_, refuseTls13Offers, nullptr);
        if (!options_.clientCaFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx_, options_.clientCaFile.c_str(), nullptr) != 1) {
                log::error("RawStandin: cannot load the client anchors ", options_.clientCaFile);
                SSL_CTX_free(ctx_);
                ctx_ = nullptr;
                return false;
            }
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    }

    sockaddr_storage address{};
    socklen_t addressSize = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, options_.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(options_.port));
        addressSize = sizeof *v4;
    } else if (::inet_pton(AF_INET6, options_.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(options_.port));
        addressSize = sizeof *v6;
    } else {
        log::error("RawStandin: not an address: ", options_.host);
        return false;
    }

    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), addressSize) != 0 || ::listen(fd, 128) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        log::error("RawStandin: cannot listen on ", options_.host, ":", options_.port, ": ", std::strerror(errno));
        if (fd >= 0) ::close(fd);
        if (ctx_) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    listenFd_ = fd;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void RawStandin::stop() {
    if (listenFd_ < 0 || stopping_.exchange(true)) return;
    char c = 1;
    ssize_t ignored = ::write(stopPipe_[1], &c, 1);  // stays readable: every waiter sees it
    (void)ignored;
    if (acceptor_.joinable()) acceptor_.join();
    reapFinished(true);
    ::close(listenFd_);
    listenFd_ = -1;
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    stopPipe_[0] = stopPipe_[1] = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

void RawStandin::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string RawStandin::url(std::string_view path) const {
    std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawStandin::negotiatedVersions() const {
    std::lock_guard lock(mutex_);
    return versions_;
}

std::vector<std::string> RawStandin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawStandin::record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

void RawStandin::acceptLoop() {
    blockSigpipe();
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error("RawStandin: poll: ", std::strerror(errno));
            return;
        }
        if (fds[1].revents) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        connections_.fetch_add(1);
        reapFinished(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, done, handler = std::move(handler)] {
                                serve(fd, handler);
                                done->store(true);
                            }),
                            done});
    }
}

void RawStandin::reapFinished(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void RawStandin::serve(int fd, const Handler& handler) {
    SSL* ssl = nullptr;
    if (ctx_) {
        ssl = SSL_new(ctx_);
        if (!ssl) {
            ::close(fd);
            return;
        }
        SSL_set_fd(ssl, fd);
    }
    Conn conn(*this, fd, ssl);
    if (ssl && !conn.handshake()) return;
    while (conn.isOpen() && !stopping_.load()) {
        if (!conn.peekRequest()) break;
        std::size_t before = conn.consumed_;
        handler(conn);
        if (conn.consumed_ == before) break;
    }
}

// ---- behaviours ----

RawStandin::Handler RawStandin::respond(std::string bytes, bool keepOpen) {
    return [bytes = std::move(bytes), keepOpen](Conn& c) {
        if (!c.readRequest()) return;
        c.send(bytes);
        if (!keepOpen) c.close();
    };
}

RawStandin::Handler RawStandin::badStatusLine(std::string line) {
    return respond(line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

RawStandin::Handler RawStandin::stallMidHeader() {
    return [](Conn& c) {
        if (!c.readRequest()) return;
        if (c.send("HTTP/1.1 200 OK\r\nContent-Type: text/pl")) c.holdUntilClosed();
    };
}

RawStandin::Handler RawStandin::brokenChunking() {
    return respond(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n");
}

RawStandin::Handler RawStandin::closeMidBody() {
    return respond("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
}

RawStandin::Handler RawStandin::slowDrip(std::string bytes, std::size_t n, int everyMs) {
    if (n == 0) n = 1;
    return [bytes = std::move(bytes), n, everyMs](Conn& c) {
        if (!c.readRequest()) return;
        for (std::size_t at = 0; at < bytes.size(); at += n) {
            if (at > 0 && !c.sleepMs(everyMs)) return;
            if (!c.send(std::string_view(bytes).substr(at, n))) return;
        }
        c.close();
    };
}

RawStandin::Handler RawStandin::closeAtOnce() {
    return [](Conn& c) {
        if (c.readRequest()) c.close();
    };
}

RawStandin::Handler RawStandin::neverAnswer() {
    return [](Conn& c) {
        if (c.readRequest()) c.holdUntilClosed();
    };
}

RawStandin::Handler RawStandin::byPath(std::map<std::string, Handler> routes, Handler fallback) {
    return [routes = std::move(routes), fallback = std::move(fallback)](Conn& c) {
        auto request = c.peekRequest();
        if (!request) return;
        std::size_t start = request->find(' ');
        std::size_t end = start == std::string::npos ? start : request->find(' ', start + 1);
        std::string target = end == std::string::npos ? "" : request->substr(start + 1, end - start - 1);
        std::string path = target.substr(0, target.find('?'));
        auto it = routes.find(path);
        (it != routes.end() ? it->second : fallback)(c);
    };
}

}  // namespace kavlo::standin
