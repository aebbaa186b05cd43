#pragma once

// Shared by the socket tests: a delegate that records what arrives, and plain blocking sockets
// for the far end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/AsyncSocket.h"
#include "tests/support/Eventually.h"

namespace kavlo::test {

inline Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }
inline std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

struct SocketEvent {
    enum Type { kConnected, kAccepted, kRead, kPreread, kWrote, kSecured, kDisconnected };
    explicit SocketEvent(Type t, AsyncSocket* s = nullptr, long g = 0, Data d = {})
        : type(t), socket(s), tag(g), data(std::move(d)) {}
    Type type;
    AsyncSocket* socket = nullptr;
    long tag = 0;
    Data data;
    OptError error;
    AsyncSocketPtr accepted;
    std::string host;
    std::uint16_t port = 0;
};

// Records every callback, on its own serial queue. Hold it in a shared_ptr and attach it with
// attach(): the socket then holds it weakly, so late callbacks after a test never touch a dead
// recorder.
class RecordingDelegate : public AsyncSocketDelegate, public std::enable_shared_from_this<RecordingDelegate> {
public:
    static std::shared_ptr<RecordingDelegate> make(const std::string& name = "recorder") {
        return std::shared_ptr<RecordingDelegate>(new RecordingDelegate(DispatchQueue::create(name)));
    }

    const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }
    void attach(AsyncSocket& s) { s.setDelegate(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), queue_); }

    // Runs on the queue after an event is recorded; set it before the socket is used.
    std::function<void(SocketEvent&)> onEvent;

    void socketDidConnectToHost(AsyncSocket& s, const std::string& host, std::uint16_t port) override {
        SocketEvent e(SocketEvent::kConnected, &s);
        e.host = host;
        e.port = port;
        record(std::move(e));
    }
    void socketDidAcceptNewSocket(AsyncSocket& s, AsyncSocketPtr n) override {
        SocketEvent e(SocketEvent::kAccepted, &s);
        e.accepted = std::move(n);
        record(std::move(e));
    }
    void socketDidReadData(AsyncSocket& s, Data data, long tag) override {
        SocketEvent e(SocketEvent::kRead, &s, tag, std::move(data));
        record(std::move(e));
    }
    void socketDidPrereadData(AsyncSocket& s, Data data, long tag) override {
        SocketEvent e(SocketEvent::kPreread, &s, tag, std::move(data));
        record(std::move(e));
    }
    void socketDidWriteDataWithTag(AsyncSocket& s, long tag) override {
        record(SocketEvent(SocketEvent::kWrote, &s, tag));
    }
    void socketDidSecure(AsyncSocket& s) override { record(SocketEvent(SocketEvent::kSecured, &s)); }
    void socketDidDisconnect(AsyncSocket& s, const OptError& error) override {
        SocketEvent e(SocketEvent::kDisconnected, &s);
        e.error = error;
        record(std::move(e));
    }

    // The next event of `type` not taken yet (waiting up to 20 s); fails the test on a hang.
    SocketEvent next(SocketEvent::Type type, double seconds = 20) {
        std::unique_lock lock(mutex_);
        std::optional<SocketEvent> found;
        bool ok = cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (std::size_t i = 0; i < events_.size(); ++i) {
                if (events_[i].type == type && !taken_[i]) {
                    taken_[i] = true;
                    found = events_[i];
                    events_[i].accepted.reset();  // the taker owns the accepted socket now
                    return true;
                }
            }
            return false;
        });
        if (!ok) ADD_FAILURE() << "no event of type " << type << " arrived";
        return found.value_or(SocketEvent(type));
    }

    // Waits until `n` events of `type` have arrived in all.
    bool waitCount(SocketEvent::Type type, std::size_t n, double seconds = 20) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return countLocked(type) >= n; });
    }

    std::size_t count(SocketEvent::Type type) const {
        std::lock_guard lock(mutex_);
        return countLocked(type);
    }

    std::vector<SocketEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Every callback posted so far has run once this returns.
    void drain() {
        queue_->sync([] {});
    }

    // Callbacks that arrived after their socket's disconnect, or off the queue.
    int violations() const {
        std::lock_guard lock(mutex_);
        return violations_;
    }

private:
    explicit RecordingDelegate(std::shared_ptr<DispatchQueue> q) : queue_(std::move(q)) {}

    std::size_t countLocked(SocketEvent::Type type) const {
        std::size_t n = 0;
        for (const auto& e : events_) n += e.type == type;
        return n;
    }

    void record(SocketEvent e) {
        {
            std::lock_guard lock(mutex_);
            if (!queue_->isCurrent()) ++violations_;
            for (AsyncSocket* gone : disconnected_)
                if (gone == e.socket) ++violations_;
            if (e.type == SocketEvent::kDisconnected) disconnected_.push_back(e.socket);
            events_.push_back(e);
            taken_.push_back(false);
        }
        cv_.notify_all();
        if (onEvent) onEvent(e);
    }

    std::shared_ptr<DispatchQueue> queue_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SocketEvent> events_;
    std::vector<bool> taken_;
    std::vector<AsyncSocket*> disconnected_;
    int violations_ = 0;
};

// ---- the far end: plain blocking sockets with a receive time-out, so a fault fails, not hangs

inline int rawConnect(const std::string& host, std::uint16_t port, bool noDelay = false) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
        family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
        family = AF_INET6;
    } else {
        return -1;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (noDelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool rawWrite(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
inline bool rawWrite(int fd, std::string_view s) { return rawWrite(fd, s.data(), s.size()); }

// Exactly n bytes, or fewer when the peer closed or the time-out passed.
inline std::string rawRead(int fd, std::size_t n) {
    std::string out;
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Everything until the peer closes (or the time-out passes).
inline std::string rawReadToEnd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// A listening AsyncSocket on the IPv4 loopback with an ephemeral port.
struct Listener {
    std::shared_ptr<RecordingDelegate> rec = RecordingDelegate::make("listener");
    AsyncSocketPtr socket;
    std::uint16_t port = 0;

    explicit Listener(IoContextPtr io = nullptr, ClockPtr clock = nullptr, const std::string& interface = "127.0.0.1") {
        socket = AsyncSocket::create(nullptr, nullptr, std::move(io), std::move(clock));
        rec->attach(*socket);
        OptError e = socket->acceptOnInterface(interface, 0);
        EXPECT_FALSE(e) << (e ? e->localizedDescription() : "");
        port = socket->localPort();
    }

    // The next accepted socket, given its own recorder.
    AsyncSocketPtr accept(const std::shared_ptr<RecordingDelegate>& own) {
        AsyncSocketPtr s = rec->next(SocketEvent::kAccepted).accepted;
        if (s) own->attach(*s);
        return s;
    }
};

inline std::string randomText(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

}  // namespace kavlo::test
