#include "tests/standins/HttpStandin.h"

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <csignal>

#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"

namespace kavlo::standin {

namespace {

bool setUpTLS(SSL_CTX& ctx, const HttpStandin::Options& o) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, o.certificateChainFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
        log::error("HttpStandin: cannot load ", o.certificateChainFile, " with its key");
        return false;
    }
    if (!o.clientCAFile.empty()) {
        if (SSL_CTX_load_verify_locations(&ctx, o.clientCAFile.c_str(), nullptr) != 1) {
            log::error("HttpStandin: cannot load client anchors ", o.clientCAFile);
            return false;
        }
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.clientCAFile.c_str())) {
            SSL_CTX_set_client_CA_list(&ctx, names);
        }
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii::iequals(n, name)) return v;
    }
    return {};
}

HttpStandin::Options HttpStandin::plain() {
    Options o;
    o.tls = false;
    return o;
}

HttpStandin::Options HttpStandin::https(std::string chainFile, std::string keyFile) {
    Options o;
    o.certificateChainFile = std::move(chainFile);
    o.keyFile = std::move(keyFile);
    return o;
}

HttpStandin::HttpStandin(Options options) : options_(std::move(options)) {}

HttpStandin::~HttpStandin() { stop(); }

bool HttpStandin::start() {
    if (server_) return true;
    // A client that gives up mid-answer must not kill the process through SIGPIPE (OpenSSL
    // writes without MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<httplib::Server> server;
    if (options_.tls) {
        Options o = options_;
        server = std::make_unique<httplib::SSLServer>([o](SSL_CTX& ctx) { return setUpTLS(ctx, o); });
    } else {
        server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) return false;

    // Idle keep-alive connections hold a worker until this lapses, and stop() waits for them.
    server->set_keep_alive_timeout(1);
    server->set_read_timeout(std::chrono::seconds(5));
    server->set_write_timeout(std::chrono::seconds(5));
    server->set_payload_max_length(256 * 1024 * 1024);
    // The header and the body leave in separate writes; with Nagle the body waits for the
    // client's delayed ACK of the header, some 40 ms per reply.
    server->set_tcp_nodelay(true);
    if (options_.requestsPerConnection > 0) server->set_keep_alive_max_count(options_.requestsPerConnection);
    if (options_.threads > 0) {
        const std::size_t threads = options_.threads;
        server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    // cpp-httplib listens with a backlog of 5: a burst of clients then meets resets. Keep the
    // listening socket to widen the backlog once it is bound.
    auto listenFd = std::make_shared<int>(-1);
    server->set_socket_options([listenFd](socket_t fd) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        *listenFd = fd;
    });

    int port = options_.port;
    if (port == 0) {
        port = server->bind_to_any_port(options_.host);
    } else if (!server->bind_to_port(options_.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        log::error("HttpStandin: cannot bind ", options_.host, ":", options_.port);
        return false;
    }
    if (*listenFd >= 0) ::listen(*listenFd, 512);
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    port_ = port;
    server_ = std::move(server);
    httplib::Server* raw = server_.get();
    thread_ = std::thread([raw] { raw->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs; the socket already queues clients.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void HttpStandin::stop() {
    if (!server_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string HttpStandin::baseURL(std::string_view host) const {
    std::string h = host.empty() ? options_.host : std::string(host);
    return std::string(options_.tls ? "https://" : "http://") + h + ":" + std::to_string(port_);
}

std::string HttpStandin::url(std::string_view pathAndQuery, std::string_view host) const {
    return baseURL(host) + std::string(pathAndQuery);
}

void HttpStandin::route(std::string method, std::string pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(pattern)}] = std::move(handler);
}

void HttpStandin::redirect(std::string path, std::string location, int status) {
    Handler h = [location, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
        res.set_content("redirecting", "text/plain");
    };
    for (const char* m : {"GET", "POST", "PUT"}) route(m, path, h);
}

void HttpStandin::largeBody(std::string path, std::uint64_t bytes, bool chunked) {
    route("GET", std::move(path), [bytes, chunked](const httplib::Request&, httplib::Response& res) {
        auto chunk = std::make_shared<std::string>(64 * 1024, 'x');
        if (chunked) {
            auto sent = std::make_shared<std::uint64_t>(0);
            res.set_chunked_content_provider("application/octet-stream",
                                             [bytes, chunk, sent](size_t, httplib::DataSink& sink) {
                                                 if (*sent >= bytes) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 auto n = std::min<std::uint64_t>(chunk->size(), bytes - *sent);
                                                 *sent += n;
                                                 return sink.write(chunk->data(), n);
                                             });
        } else if (bytes == 0) {
            // cpp-httplib never ends an answer whose provider has nothing to give.
            res.set_content("", "application/octet-stream");
        } else {
            res.set_content_provider(static_cast<size_t>(bytes), "application/octet-stream",
                                     [chunk](size_t offset, size_t length, httplib::DataSink& sink) {
                                         (void)offset;
                                         return sink.write(chunk->data(), std::min(length, chunk->size()));
                                     });
        }
    });
}

void HttpStandin::setDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void HttpStandin::setForcedStatus(int status, std::string body) {
    std::lock_guard lock(mutex_);
    forcedStatus_ = status;
    forcedBody_ = std::move(body);
}

std::vector<RecordedRequest> HttpStandin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpStandin::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void HttpStandin::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::optional<HttpStandin::Handler> HttpStandin::findHandler(const std::string& method, const std::string& path) const {
    // HEAD is answered by the GET route; cpp-httplib drops the body.
    const std::string m = method == "HEAD" ? "GET" : method;
    auto exact = routes_.find({m, path});
    if (exact != routes_.end()) return exact->second;
    std::optional<Handler> best;
    std::size_t bestLength = 0;
    for (const auto& [key, handler] : routes_) {
        const std::string& pattern = key.second;
        if (key.first != m || pattern.empty() || pattern.back() != '*') continue;
        std::string_view prefix(pattern.data(), pattern.size() - 1);
        if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= bestLength) {
            best = handler;
            bestLength = prefix.size();
        }
    }
    return best;
}

bool HttpStandin::waitDelay() {
    std::unique_lock lock(mutex_);
    if (delay_.count() > 0) stopCv_.wait_for(lock, delay_, [this] { return stopping_; });
    return !stopping_;
}

void HttpStandin::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    for (const auto& [name, value] : req.headers) {
        // cpp-httplib adds these itself; they were not on the wire.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        record.headers.emplace_back(name, value);
    }
    record.body = req.body;
    record.clientCertificate = false;
    if (req.ssl) {
        if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
            record.clientCertificate = true;
            X509_free(peer);
        }
    }

    std::optional<Handler> handler;
    int forced = 0;
    std::string forcedBody;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
        keepNewest(requests_, options_.recordLimit);
        handler = findHandler(req.method, req.path);
        forced = forcedStatus_;
        forcedBody = forcedBody_;
    }
    if (!waitDelay()) {
        res.status = 503;
        res.set_content("stopping", "text/plain");
        return;
    }
    if (forced != 0) {
        res.status = forced;
        res.set_content(forcedBody, "text/plain");
        return;
    }
    if (!handler) {
        res.status = 404;
        res.set_content("no route", "text/plain");
        return;
    }
    (*handler)(req, res);
}

}  // namespace kavlo::standin
