#pragma once

// What the listener tests share: a responder class that records what the connection hands it and
// answers in a scripted way, and a blocking loopback client with bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/HTTPMessage.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/TcpSockets.h"

namespace kavlo::test {

inline Data toBytes(const std::string& s) { return Data(s.begin(), s.end()); }

struct RecordedRequest {
    std::string method;
    std::string target;
    std::optional<std::string> url;
    std::int64_t uid = 0;
    std::uint64_t pid = 0;
    std::uint32_t destIP = 0;
    std::optional<std::string> processName;
    bool sslRequest = false;
    bool tunneledRequest = false;
};

// How the recording responder answers each request.
enum class Reply {
    kNone,           // writes nothing
    kWhole,          // the whole reply in one header write, never reports finished (error pages)
    kPieces,         // header, then the body in two writes, then finished
    kChunked,        // a chunked reply in three writes, never reports finished
    kToClose,        // no length: body, then finished (the connection must close after it)
    kContinueFirst,  // "100 Continue", then the whole reply
    kNoContent,      // 204 with no body
    kSwitch,         // 101: the connection turns into a tunnel
};

// The listener's context: the script and the record, shared by all of its responders.
class RecordingContext : public HTTPResponseContext {
public:
    std::atomic<Reply> reply{Reply::kWhole};
    std::string name = "context";

    void record(RecordedRequest request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        changed_.notify_all();
    }
    void recordBody(const Data& data) {
        std::lock_guard lock(mutex_);
        body_.append(data.begin(), data.end());
        ++pieces_;
        changed_.notify_all();
    }
    void count(int RecordingContext::*field) {
        std::lock_guard lock(mutex_);
        ++(this->*field);
        changed_.notify_all();
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string body() const {
        std::lock_guard lock(mutex_);
        return body_;
    }
    int pieces() const {
        std::lock_guard lock(mutex_);
        return pieces_;
    }
    int responders() const {
        std::lock_guard lock(mutex_);
        return responders_;
    }
    int cleanups() const {
        std::lock_guard lock(mutex_);
        return cleanups_;
    }

    // Bounded waits (a failing test ends instead of hanging).
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            lock.unlock();
            bool ok = condition();
            lock.lock();
            return ok;
        });
    }
    bool waitForRequests(std::size_t n) {
        return waitFor([&] { return requests().size() >= n; });
    }
    bool waitForBody(std::size_t n) {
        return waitFor([&] { return body().size() >= n; });
    }
    bool waitForCleanups(int n) {
        return waitFor([&] { return cleanups() >= n; });
    }

    int responders_ = 0;
    int cleanups_ = 0;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    std::string body_;
    int pieces_ = 0;
};

class RecordingResponse : public HTTPResponse {
public:
    RecordingResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr queue,
                      HTTPResponseContextPtr context)
        : HTTPResponse(request, delegate, queue, context),
          request_(request),
          queue_(std::move(queue)),
          context_(std::dynamic_pointer_cast<RecordingContext>(context)) {
        setDelegate(std::move(delegate));
        if (context_) context_->count(&RecordingContext::responders_);
    }

    void start() override { handle(); }
    void resetWithNewRequest(const HTTPMessage& request) override {
        request_ = request;
        handle();
    }
    void appendRequestData(const Data& data) override {
        if (context_) context_->recordBody(data);
    }
    void cleanup() override {
        if (context_) context_->count(&RecordingContext::cleanups_);
    }

private:
    void handle() {
        RecordedRequest r;
        r.method = request_.method();
        r.target = request_.requestTarget();
        if (request_.url()) r.url = request_.url()->absoluteString();
        r.uid = request_.uid();
        r.pid = request_.pid();
        r.destIP = request_.destIP();
        r.processName = request_.processName();
        r.sslRequest = request_.sslRequest();
        r.tunneledRequest = request_.tunneledRequest();
        const bool tunnel = r.tunneledRequest;
        const std::string text = r.method + " " + r.target;
        if (context_) context_->record(std::move(r));
        if (tunnel || !context_) return;
        const Reply reply = context_->reply.load();
        const bool head = request_.method() == "HEAD";
        // Answered later on the queue, as a responder doing real work would.
        queue_->post([self = std::static_pointer_cast<RecordingResponse>(shared_from_this()), reply, text, head] {
            self->answer(reply, text, head);
        });
    }

    void answer(Reply reply, const std::string& text, bool head) {
        const std::string length = "Content-Length: " + std::to_string(text.size()) + "\r\n";
        switch (reply) {
            case Reply::kNone: break;
            case Reply::kWhole:
                sendHeaderData(toBytes("HTTP/1.1 200 OK\r\n" + length + "\r\n" + (head ? "" : text)), 200);
                break;
            case Reply::kPieces:
                sendHeaderData(toBytes("HTTP/1.1 200 OK\r\n" + length + "\r\n"), 200);
                if (!head) {
                    sendBodyData(toBytes(text.substr(0, 3)));
                    sendBodyData(toBytes(text.substr(3)));
                }
                sendFinished();
                break;
            case Reply::kChunked:
                sendHeaderData(toBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), 200);
                sendBodyData(toBytes(hex(text.size()) + "\r\n" + text + "\r\n"));
                sendBodyData(toBytes("0\r\n"));
                sendBodyData(toBytes("\r\n"));
                break;
            case Reply::kToClose:
                sendHeaderData(toBytes("HTTP/1.1 200 OK\r\n\r\n"), 200);
                sendBodyData(toBytes(text));
                sendFinished();
                break;
            case Reply::kContinueFirst:
                sendHeaderData(toBytes("HTTP/1.1 100 Continue\r\n\r\n"), 100);
                sendHeaderData(toBytes("HTTP/1.1 200 OK\r\n" + length + "\r\n" + text), 200);
                break;
            case Reply::kNoContent: sendHeaderData(toBytes("HTTP/1.1 204 No Content\r\n\r\n"), 204); break;
            case Reply::kSwitch:
                sendHeaderData(toBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"),
                               101);
                break;
        }
    }

    static std::string hex(std::size_t n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%zx", n);
        return buf;
    }

    HTTPMessage request_;
    ExecutorPtr queue_;
    std::shared_ptr<RecordingContext> context_;
};

// A blocking loopback client; every wait is bounded.
class TestClient {
public:
    TestClient() = default;
    ~TestClient() { closeSocket(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connect(std::uint16_t port, bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    bool send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until `done(received)` holds, the peer closes, or the limit passes.
    std::string readUntil(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done(buffer_) && !closed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return buffer_;
    }

    // One reply with a Content-Length body (or none), taken off the front of what was received.
    std::optional<std::string> readReply(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto complete = [](const std::string& b) -> std::size_t {
            auto end = b.find("\r\n\r\n");
            if (end == std::string::npos) return 0;
            std::size_t length = 0;
            auto cl = b.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) length = std::stoul(b.substr(cl + 16));
            return b.size() >= end + 4 + length ? end + 4 + length : 0;
        };
        readUntil([&](const std::string& b) { return complete(b) != 0; }, limit);
        const std::size_t n = complete(buffer_);
        if (n == 0) return std::nullopt;
        std::string reply = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return reply;
    }

    // True once the peer has closed (within the limit).
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        readUntil([](const std::string&) { return false; }, limit);
        return closed_;
    }
    // Still open after a short look (nothing closes it without a reason in these tests).
    bool stillOpen(std::chrono::milliseconds look = std::chrono::milliseconds(200)) {
        readUntil([](const std::string&) { return false; }, look);
        return !closed_;
    }

    // True once the listener's side has read everything sent so far (its socket's receive queue
    // is empty), within the limit: the bytes went in a read of their own.
    bool waitUntilPeerRead(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        sockaddr_storage ours{}, theirs{};
        socklen_t a = sizeof ours, b = sizeof theirs;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
            ::getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
            return false;
        const auto portOf = [](const sockaddr_storage& s) -> unsigned {
            return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(s).sin6_port
                                                 : reinterpret_cast<const sockaddr_in&>(s).sin_port);
        };
        const unsigned local = portOf(theirs), remote = portOf(ours);
        return eventually(
            [&] {
                for (const TcpSocket& s : tcpSockets())
                    if (s.localPort == local && s.remotePort == remote) return s.receiveQueue == 0;
                return false;
            },
            limit);
    }

    std::string& buffer() { return buffer_; }
    int fd() const { return fd_; }
    void closeSocket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string buffer_;
};

}  // namespace kavlo::test
