#pragma once

// A well-behaved HTTP(S) server on loopback for tests and the demo, on cpp-httplib: routes by
// method and path, a record of what it received, and the misbehaviour cpp-httplib can do (a
// delay before answering, a forced status, a large body, a redirect). Broken answers (bad status
// lines, stalls mid-header, broken chunking) need raw sockets and live elsewhere.
// cpp-httplib answers 413 to a form-encoded (application/x-www-form-urlencoded) body over 8 KiB.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kavlo::standin {

// What the server received. cpp-httplib keeps no arrival order across names: header fields come
// sorted by name, fields of one name in the order they arrived.
struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line (path and query)
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool clientCertificate = false;  // the client presented a certificate

    // The first field of that name, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
};

// Drops the oldest records past `limit` (0: keeps them all).
template <class T>
void keepNewest(std::vector<T>& records, std::size_t limit) {
    if (limit > 0 && records.size() > limit)
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - limit));
}

class HttpStandin {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct Options {
        bool tls = true;
        std::string certificateChainFile;  // PEM, leaf first
        std::string keyFile;
        // When set, clients must present a certificate chained to these anchors.
        std::string clientCAFile;
        std::string host = "127.0.0.1";
        int port = 0;  // 0: an ephemeral port
        // Under load (benchmarks): worker threads (0: the library's few) and requests per
        // kept-alive connection before it closes (0: the library's 5).
        std::size_t threads = 0;
        std::size_t requestsPerConnection = 0;
        // Requests kept on record (here and by the stand-ins built on this server), the newest;
        // 0: all. A long demo run stays within it.
        std::size_t recordLimit = 0;
    };

    // A plain HTTP server.
    static Options plain();
    // An HTTPS server with this certificate chain and key.
    static Options https(std::string chainFile, std::string keyFile);

    explicit HttpStandin(Options options);
    ~HttpStandin();
    HttpStandin(const HttpStandin&) = delete;
    HttpStandin& operator=(const HttpStandin&) = delete;

    // Binds and starts serving; false (and logged) when the certificate or the port fails.
    bool start();
    // Stops serving and joins the server's threads; a delayed answer is cut short. Idempotent.
    void stop();

    int port() const { return port_; }
    // "https://127.0.0.1:PORT" (or http); `host` replaces the address, e.g. "localhost".
    std::string baseURL(std::string_view host = {}) const;
    std::string url(std::string_view pathAndQuery, std::string_view host = {}) const;

    // Routes match the exact path (without query); a pattern ending in "*" matches the paths it
    // prefixes. The last registration for a method and pattern wins. Any thread, any time.
    // An unrouted request gets 404.
    void route(std::string method, std::string pattern, Handler handler);
    void get(std::string pattern, Handler handler) { route("GET", std::move(pattern), std::move(handler)); }
    void post(std::string pattern, Handler handler) { route("POST", std::move(pattern), std::move(handler)); }

    // Answers `path` with `status` and a Location of `location` (absolute, or a path on this
    // server).
    void redirect(std::string path, std::string location, int status = 302);
    // Answers `path` (GET) with `bytes` bytes of 'x', streamed; with a Content-Length, or chunked.
    void largeBody(std::string path, std::uint64_t bytes, bool chunked = false);

    // Knobs for every request, routed or not, changeable while running.
    void setDelay(std::chrono::milliseconds delay);
    // 0 turns it off; otherwise every request is answered with this status and body.
    void setForcedStatus(int status, std::string body = {});

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    void clearRequests();

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    std::optional<Handler> findHandler(const std::string& method, const std::string& path) const;
    bool waitDelay();

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::chrono::milliseconds delay_{0};
    int forcedStatus_ = 0;
    std::string forcedBody_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace kavlo::standin
