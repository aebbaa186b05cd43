#pragma once

// A fast HTTP/1.1 server on loopback for the load benchmarks, so that the servers around the
// service cost little next to it: one epoll loop per thread, each with its own listening socket
// on the shared port (SO_REUSEPORT), kept-alive connections, TCP_NODELAY, whole replies built
// ahead of time, and optional TLS through non-blocking OpenSSL (with session resumption).
// A router picks the reply from the request; a request asking to close gets the reply's closing
// form and its connection closes after it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kavlo::bench {

// Text from pieces, appended (a literal + std::string temporary upsets g++ 12 at -O3).
template <typename... Parts>
std::string join(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// One parsed request header (views into the connection's buffer).
struct FastRequest {
    std::string_view method;
    std::string_view target;
    std::string_view header;  // from the start line to the blank line

    // The first field of that name, or none.
    std::optional<std::string_view> field(std::string_view name) const {
        std::size_t at = header.find("\r\n");
        while (at != std::string_view::npos && at + 2 < header.size()) {
            const std::size_t start = at + 2;
            const std::size_t end = header.find("\r\n", start);
            const std::string_view line = header.substr(start, end == std::string_view::npos ? end : end - start);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), name)) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                return value;
            }
            at = end;
        }
        return std::nullopt;
    }
    bool asksToClose() const {
        const auto connection = field("Connection");
        if (!connection) return false;
        std::string lower(*connection);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return lower.find("close") != std::string::npos;
    }
};

// A reply in its two forms, built once.
struct FastReply {
    std::string keepAlive;
    std::string closing;

    static std::shared_ptr<const FastReply> make(int status, const std::string& reason, const std::string& body,
                                                 const std::string& contentType = "text/html") {
        auto r = std::make_shared<FastReply>();
        const std::string head =
            join("HTTP/1.1 ", std::to_string(status), " ", reason, "\r\nContent-Type: ", contentType,
                 "\r\nContent-Length: ", std::to_string(body.size()), "\r\n");
        r->keepAlive.reserve(head.size() + body.size() + 2);
        r->keepAlive.append(head).append("\r\n").append(body);
        r->closing.reserve(head.size() + body.size() + 21);
        r->closing.append(head).append("Connection: close\r\n\r\n").append(body);
        return r;
    }
};

class FastHttpServer {
public:
    using Router = std::function<std::shared_ptr<const FastReply>(const FastRequest&)>;

    struct Options {
        int threads = 4;
        // Both set: TLS with this chain (PEM, leaf first) and key.
        std::string chainFile;
        std::string keyFile;
    };

    FastHttpServer(Options options, Router router) : options_(std::move(options)), router_(std::move(router)) {}
    ~FastHttpServer() { stop(); }
    FastHttpServer(const FastHttpServer&) = delete;
    FastHttpServer& operator=(const FastHttpServer&) = delete;

    bool start() {
        if (!options_.chainFile.empty() && !makeTls()) return false;
        for (int i = 0; i < std::max(1, options_.threads); ++i) {
            auto loop = std::make_unique<Loop>();
            loop->owner = this;
            loop->listener = listenSocket();
            if (loop->listener < 0) return false;
            loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
            loop->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.ptr = nullptr;
            ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->listener, &e);
            e.data.ptr = &loop->wake;
            ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &e);
            loops_.push_back(std::move(loop));
        }
        for (auto& loop : loops_) loop->thread = std::thread([l = loop.get()] { l->run(); });
        return true;
    }

    void stop() {
        for (auto& loop : loops_) {
            loop->stopping = true;
            const std::uint64_t one = 1;
            if (::write(loop->wake, &one, sizeof one) < 0) continue;
        }
        for (auto& loop : loops_) {
            if (loop->thread.joinable()) loop->thread.join();
            loop->closeAll();
            ::close(loop->listener);
            ::close(loop->epoll);
            ::close(loop->wake);
        }
        loops_.clear();
        if (tls_) SSL_CTX_free(tls_);
        tls_ = nullptr;
    }

    int port() const { return port_; }
    bool tls() const { return tls_ != nullptr; }
    std::uint64_t requests() const { return requests_.load(); }
    std::uint64_t connections() const { return connections_.load(); }
    // Requests whose own Connection field asked to close.
    std::uint64_t closeRequests() const { return closeRequests_.load(); }

private:
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        bool secured = false;
        bool closeAfter = false;
        bool watchingOut = false;
        bool finishing = false;  // the closing reply went out; waiting for the client's end
        std::string in;
        std::shared_ptr<const FastReply> reply;  // keeps `out` alive
        std::string_view out;
    };

    struct Loop {
        FastHttpServer* owner = nullptr;
        int listener = -1, epoll = -1, wake = -1;
        std::atomic<bool> stopping{false};
        std::thread thread;
        std::unordered_map<int, std::unique_ptr<Conn>> conns;

        void run() {
            epoll_event events[256];
            while (!stopping.load()) {
                const int n = ::epoll_wait(epoll, events, 256, -1);
                for (int i = 0; i < n; ++i) {
                    if (events[i].data.ptr == nullptr) {
                        acceptAll();
                    } else if (events[i].data.ptr != &wake) {
                        service(static_cast<Conn*>(events[i].data.ptr), events[i].events);
                    }
                }
            }
        }

        void acceptAll() {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) return;
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Conn>();
                c->fd = fd;
                if (owner->tls_) {
                    c->ssl = SSL_new(owner->tls_);
                    SSL_set_fd(c->ssl, fd);
                    SSL_set_accept_state(c->ssl);
                } else {
                    c->secured = true;
                }
                epoll_event e{};
                e.events = EPOLLIN | EPOLLRDHUP;
                e.data.ptr = c.get();
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
                owner->connections_++;
                Conn* raw = c.get();
                conns.emplace(fd, std::move(c));
                if (raw->ssl) service(raw, EPOLLIN);
            }
        }

        void watchOut(Conn* c, bool on) {
            if (c->watchingOut == on) return;
            c->watchingOut = on;
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
            e.data.ptr = c;
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &e);
        }

        void drop(Conn* c) {
            if (c->ssl) {
                if (c->secured) SSL_shutdown(c->ssl);
                SSL_free(c->ssl);
            }
            ::close(c->fd);
            conns.erase(c->fd);
        }

        // After a closing reply: our end now, the descriptor once the client has closed its
        // own (closed at once, a client could read a reset in place of the reply's end).
        void finish(Conn* c) {
            if (c->ssl) SSL_shutdown(c->ssl);
            ::shutdown(c->fd, SHUT_WR);
            c->finishing = true;
        }

        void closeAll() {
            for (auto& [fd, c] : conns) {
                if (c->ssl) SSL_free(c->ssl);
                ::close(fd);
            }
            conns.clear();
        }

        // -1: error or end; 0: would block (on read or write); else bytes.
        ssize_t readSome(Conn* c, char* buffer, std::size_t size, bool& wantsWrite) {
            wantsWrite = false;
            if (!c->ssl) {
                const ssize_t n = ::recv(c->fd, buffer, size, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
                return n <= 0 ? -1 : n;
            }
            const int n = SSL_read(c->ssl, buffer, static_cast<int>(size));
            if (n > 0) return n;
            const int error = SSL_get_error(c->ssl, n);
            if (error == SSL_ERROR_WANT_READ) return 0;
            if (error == SSL_ERROR_WANT_WRITE) {
                wantsWrite = true;
                return 0;
            }
            ERR_clear_error();
            return -1;
        }

        // False when the connection failed.
        bool flush(Conn* c) {
            while (!c->out.empty()) {
                const std::size_t slice = std::min<std::size_t>(c->out.size(), 1 << 20);
                if (!c->ssl) {
                    const ssize_t n = ::send(c->fd, c->out.data(), slice, MSG_NOSIGNAL);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    if (n <= 0) return false;
                    c->out.remove_prefix(static_cast<std::size_t>(n));
                } else {
                    const int n = SSL_write(c->ssl, c->out.data(), static_cast<int>(slice));
                    if (n <= 0) {
                        const int error = SSL_get_error(c->ssl, n);
                        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
                        ERR_clear_error();
                        return false;
                    }
                    c->out.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            if (!c->out.empty()) {
                watchOut(c, true);
                return true;
            }
            c->reply.reset();
            watchOut(c, false);
            return true;
        }

        void service(Conn* c, std::uint32_t events) {
            if (!c->secured) {
                const int r = SSL_do_handshake(c->ssl);
                if (r != 1) {
                    const int error = SSL_get_error(c->ssl, r);
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                        watchOut(c, error == SSL_ERROR_WANT_WRITE);
                        return;
                    }
                    ERR_clear_error();
                    drop(c);
                    return;
                }
                c->secured = true;
                watchOut(c, false);
            }
            if (!c->out.empty()) {
                if (!flush(c)) return drop(c);
                if (!c->out.empty()) return;
                if (c->closeAfter && !c->finishing) finish(c);
            }
            char buffer[65536];
            bool ended = false;
            for (;;) {
                bool wantsWrite = false;
                const ssize_t n = readSome(c, buffer, sizeof buffer, wantsWrite);
                if (n < 0) {
                    ended = true;
                    break;
                }
                if (n == 0) {
                    if (wantsWrite) watchOut(c, true);
                    break;
                }
                c->in.append(buffer, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof buffer && !c->ssl) break;
            }
            if (c->finishing) {
                c->in.clear();
                if (ended || (events & (EPOLLHUP | EPOLLERR))) drop(c);
                return;
            }
            // Every complete request, one reply at a time.
            while (c->out.empty()) {
                const std::size_t end = c->in.find("\r\n\r\n");
                if (end == std::string::npos) break;
                FastRequest request;
                request.header = std::string_view(c->in).substr(0, end + 2);
                const std::size_t space = request.header.find(' ');
                const std::size_t space2 = request.header.find(' ', space + 1);
                if (space == std::string_view::npos || space2 == std::string_view::npos) return drop(c);
                request.method = request.header.substr(0, space);
                request.target = request.header.substr(space + 1, space2 - space - 1);
                std::size_t length = 0;
                if (auto field = request.field("Content-Length"))
                    length = std::strtoull(std::string(*field).c_str(), nullptr, 10);
                if (c->in.size() < end + 4 + length) break;
                const bool close = request.asksToClose();
                if (close) owner->closeRequests_++;
                owner->requests_++;
                std::shared_ptr<const FastReply> reply = owner->router_(request);
                c->in.erase(0, end + 4 + length);
                if (!reply) return drop(c);
                c->closeAfter = close;
                c->reply = std::move(reply);
                c->out = close ? c->reply->closing : c->reply->keepAlive;
                if (!flush(c)) return drop(c);
                if (c->out.empty() && c->closeAfter) return finish(c);
            }
            if (ended || (events & (EPOLLHUP | EPOLLERR))) {
                if (c->out.empty()) drop(c);
            }
        }
    };

    int listenSocket() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
            ::close(fd);
            return -1;
        }
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        return fd;
    }

    bool makeTls() {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_) return false;
        SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_session_cache_mode(tls_, SSL_SESS_CACHE_SERVER);
        const unsigned char context[] = "kavlo-bench";
        SSL_CTX_set_session_id_context(tls_, context, sizeof context - 1);
        return SSL_CTX_use_certificate_chain_file(tls_, options_.chainFile.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(tls_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    }

    Options options_;
    Router router_;
    SSL_CTX* tls_ = nullptr;
    int port_ = 0;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::uint64_t> requests_{0}, connections_{0}, closeRequests_{0};
};

// The site: replies by path (without the query).
inline FastHttpServer::Router siteRouter(
    std::shared_ptr<std::unordered_map<std::string, std::shared_ptr<const FastReply>>> pages) {
    auto notFound = FastReply::make(404, "Not Found", "not found", "text/plain");
    return [pages, notFound](const FastRequest& r) {
        const std::string path(r.target.substr(0, r.target.find('?')));
        auto it = pages->find(path);
        return it == pages->end() ? notFound : it->second;
    };
}

// The filter server as the service speaks to it: every request goes to FILTER-PATH "/0" TOKEN
// with the site's address in "Kavlo-Url", the version fields and the authentication hash; the
// answer is the page for the address's path, as a plain 200 reply (no redirect or session
// field, so the service relays it as the filtered page). A request that lacks them is 403.
inline FastHttpServer::Router filterRouter(
    std::shared_ptr<std::unordered_map<std::string, std::shared_ptr<const FastReply>>> pages, std::string filterPath,
    std::string token) {
    auto refused = FastReply::make(403, "Forbidden", "not a filter request", "text/plain");
    auto notFound = FastReply::make(404, "Not Found", "not found", "text/plain");
    const std::string prefix = join(filterPath, "/0", token);
    return [pages, refused, notFound, prefix](const FastRequest& r) {
        if (r.target != prefix) return refused;
        const auto address = r.field("Kavlo-Url");
        if (!address || !r.field("Kavlo-Authentication-Hash") || !r.field("Kavlo-Version") ||
            !r.field("Kavlo-OSVersion") || !r.field("Host"))
            return refused;
        const std::size_t scheme = address->find("://");
        if (scheme == std::string_view::npos) return refused;
        const std::size_t slash = address->find('/', scheme + 3);
        std::string path = slash == std::string_view::npos ? std::string("/") : std::string(address->substr(slash));
        path = path.substr(0, path.find('?'));
        auto it = pages->find(path);
        return it == pages->end() ? notFound : it->second;
    };
}

}  // namespace kavlo::bench
