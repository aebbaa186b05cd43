#pragma once

// A raw TCP (optionally TLS) server on loopback that answers HTTP requests with whatever bytes a
// test scripts, including the broken answers a well-behaved server library cannot give: a bad
// status line, a stall mid-header, broken chunking, a body cut short, a slow drip, a close or a
// silence. It records every request it read, raw, and counts connections.
//
//   RawStandin s;
//   s.setHandler(RawStandin::closeMidBody());
//   ASSERT_TRUE(s.start());
//   ... fetch s.url("/x") ...; s.requests()[0] starts with "GET /x HTTP/1.1\r\n"
//
// Each connection runs on its own thread. Every wait on a connection (reads, writes, sleeps,
// holds) ends when the server stops, so stop() and the destructor never hang on a client that
// still holds a connection.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kavlo::standin {

class RawStandin {
public:
    struct Options {
        bool tls = false;
        std::string certificateChainFile;  // PEM, leaf first (tls only)
        std::string keyFile;
        // tls only: ask for a client certificate chaining to these anchors and refuse the
        // handshake without one.
        std::string clientCaFile;
        // tls only: fail the handshake of a client that offers TLS 1.3, as a version-intolerant
        // server does; a client offering at most 1.2 gets through.
        bool refuseTls13 = false;
        std::string host = "127.0.0.1";
        int port = 0;  // 0: an ephemeral port
    };

    // One accepted connection, handed to the handler on the connection's thread.
    class Conn {
    public:
        // The next request (header up to the blank line plus a Content-Length body), consumed
        // and recorded; none when the peer closed or went quiet mid-request, or the server stops.
        std::optional<std::string> readRequest();
        // The same request without consuming it (a later readRequest returns it again).
        std::optional<std::string> peekRequest();
        // Sends the bytes as they stand; false when the peer is gone.
        bool send(std::string_view bytes);
        // Waits; returns early (false) when the server stops.
        bool sleepMs(int ms);
        // Keeps the connection open, discarding what arrives, until the peer closes it or the
        // server stops.
        void holdUntilClosed();
        void close();  // orderly: TLS close_notify, then FIN
        void reset();  // abortive: RST
        bool isOpen() const { return fd_ >= 0; }
        bool stopping() const;

    private:
        friend class RawStandin;
        Conn(RawStandin& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
        ~Conn();
        enum class Wait { ready, stop, error };
        Wait waitFor(short events, int timeoutMs = -1);
        // Reads some bytes into buffer_: >0 read, 0 closed, -1 error or stop.
        long readSome();
        bool handshake();

        RawStandin& server_;
        int fd_;
        SSL* ssl_;
        std::string buffer_;
        bool peerClosed_ = false;
        std::size_t consumed_ = 0;  // requests read
    };

    using Handler = std::function<void(Conn&)>;

    RawStandin();
    explicit RawStandin(Options options);
    ~RawStandin();
    RawStandin(const RawStandin&) = delete;
    RawStandin& operator=(const RawStandin&) = delete;

    // Binds and starts accepting; false (and logged) when the certificate or the port fails.
    bool start();
    // Stops accepting, ends every connection and joins their threads. Idempotent.
    void stop();

    // The handler runs when a request has arrived on a connection (still unread: the handler
    // reads it), and again for each further request while the connection stays open. A handler
    // that returns without reading the request ends the connection. A connection keeps the
    // handler that was current when it was accepted. Any thread, any time.
    void setHandler(Handler handler);

    int port() const { return port_; }
    // "http://HOST:PORT" + path (https with tls).
    std::string url(std::string_view path = "/") const;

    std::vector<std::string> requests() const;  // raw, in arrival order
    int connectionCount() const { return connections_.load(); }
    // The protocol version of each completed TLS handshake ("TLSv1.2", "TLSv1.3"), in order.
    std::vector<std::string> negotiatedVersions() const;

    // Scripted behaviours; each reads one request first.
    // The bytes as they stand, then close (or keep the connection for the next request).
    static Handler respond(std::string bytes, bool keepOpen = false);
    // A status line no HTTP client accepts, then close.
    static Handler badStatusLine(std::string line = "HTTP/1.1 abc Broken");
    // Part of a header, then hold the connection until the peer closes it or the server stops.
    static Handler stallMidHeader();
    // A chunked reply whose chunk-size line is not hexadecimal, then close.
    static Handler brokenChunking();
    // "Content-Length: 1000", then 10 bytes of body, then close.
    static Handler closeMidBody();
    // `bytes`, `n` bytes at a time, one send every `everyMs`, then close.
    static Handler slowDrip(std::string bytes, std::size_t n, int everyMs);
    // Close without answering.
    static Handler closeAtOnce();
    // Hold the connection without answering.
    static Handler neverAnswer();
    // Picks a handler by the request's path (target up to "?"), else `fallback`.
    static Handler byPath(std::map<std::string, Handler> routes, Handler fallback);
    // A well-formed "200 OK" with body "ok" that closes; the default handler.
    static const char* const kOk;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void acceptLoop();
    void serve(int fd, const Handler& handler);
    void reapFinished(bool all);
    void record(std::string request);

    Options options_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::list<Worker> workers_;  // the acceptor's only, and stop()'s after it joined

    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<std::string> requests_;
    std::vector<std::string> versions_;
};

}  // namespace kavlo::standin
