#pragma once

// Test support of the control client: a small scripted control server on a loopback port
// (blocking sockets on a thread of its own, independent of the socket layer under test) and a
// recorder of completions and closes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/UIConnection.h"
#include "platform/value/PropertyList.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"

namespace kavlo::ui::test {

inline constexpr auto kWaitLimit = std::chrono::seconds(20);

inline std::string plistText(const Value& v) { return PropertyList::toXML(v); }

// A reply with the given header block (status line and fields, without the empty line) and body.
inline std::string rawReply(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }
inline std::string replyWithBody(int status, const std::string& body) {
    return rawReply(std::string(status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error") +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/xml",
                    body);
}
inline std::string okReply(const Dictionary& response) {
    return replyWithBody(200, plistText(Value(Dictionary{{"response", Value(response)}})));
}
inline std::string errorReply(const Dictionary& error) {
    return replyWithBody(500, plistText(Value(Dictionary{{"response", Value(Dictionary{{"error", Value(error)}})}})));
}
inline std::string initializeReply(const std::string& code = "42") {
    return okReply(Dictionary{{"hash", Value(Dictionary{{"code", Value(code)}})}});
}

struct ScriptedRequest {
    std::string head;  // request line and fields, up to and including the empty line
    std::string body;
    std::string command;         // the target's last path component
    std::size_t connection = 0;  // which accepted connection (0, 1, ...)
    std::optional<Dictionary> params() const {
        auto parsed = PropertyList::parse(body);
        const Dictionary* r = parsed ? parsed.value.dictionaryFor("request") : nullptr;
        if (!r) return std::nullopt;
        return *r;
    }
};

class ScriptedControlServer {
public:
    struct Answer {
        std::string bytes;
        bool close = false;  // close the connection after the bytes
        static Answer silence() { return {}; }
        static Answer closing(std::string bytes = {}) { return {std::move(bytes), true}; }
    };
    using Script = std::function<Answer(const ScriptedRequest&)>;

    explicit ScriptedControlServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0) {
            ADD_FAILURE() << "scripted server could not listen";
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (::pipe(stop_) != 0) ADD_FAILURE() << "pipe";
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedControlServer() {
        char c = 0;
        (void)!::write(stop_[1], &c, 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    ScriptedControlServer(const ScriptedControlServer&) = delete;
    ScriptedControlServer& operator=(const ScriptedControlServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<ScriptedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits (bounded) until at least n requests have come in.
    bool waitForRequests(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return requests_.size() >= n; });
    }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    // False when stopped or the peer went.
    bool waitReadable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            int n = ::poll(p, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (p[1].revents & POLLIN)) return false;
            return true;
        }
    }
    void serve() {
        while (waitReadable(listener_)) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                index = connections_++;
            }
            serveConnection(fd, index);
            ::close(fd);
        }
    }
    void serveConnection(int fd, std::size_t index) {
        std::string buffer;
        auto fill = [&]() {
            if (!waitReadable(fd)) return false;
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        };
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!fill()) return;
            }
            ScriptedRequest r;
            r.connection = index;
            r.head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            std::size_t length = 0;
            if (auto at = r.head.find("Content-Length: "); at != std::string::npos) {
                length = std::stoul(r.head.substr(at + 16));
            }
            while (buffer.size() < length) {
                if (!fill()) return;
            }
            r.body = buffer.substr(0, length);
            buffer.erase(0, length);
            const std::string line = r.head.substr(0, r.head.find("\r\n"));
            const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
            const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            r.command = target.substr(target.rfind('/') + 1);
            const Answer answer = script_(r);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
            }
            changed_.notify_all();
            std::size_t done = 0;
            while (done < answer.bytes.size()) {
                ssize_t n = ::send(fd, answer.bytes.data() + done, answer.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
            if (answer.close) return;
        }
    }

    Script script_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ScriptedRequest> requests_;
    std::size_t connections_ = 0;
};

// Records completions (by label) and closes, in the order they ran.
class Recorder : public UIConnectionDelegate {
public:
    struct Outcome {
        std::string label;
        std::optional<Dictionary> response;
        OptError error;
        bool onExpectedExecutor = true;  // ran where expectedExecutor runs its tasks
    };
    // When set, each outcome records whether it ran on this executor.
    ExecutorPtr expectedExecutor;

    UICompletion completion(std::string label) {
        return [this, label = std::move(label)](std::optional<Dictionary> response, OptError error) {
            add(Outcome{label, std::move(response), std::move(error)});
        };
    }
    void didCloseUIConnection(const std::shared_ptr<UIConnection>&) override { add(Outcome{"closed", {}, {}}); }
    void add(Outcome o) {
        if (expectedExecutor) o.onExpectedExecutor = expectedExecutor->isCurrent();
        {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(std::move(o));
        }
        changed_.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= n; });
    }
    // Moves the clock on by `step` until n outcomes are in (a few steps at most): a time-out
    // armed by a socket event that came just after a step is due one step later.
    bool advanceUntil(ManualClock& clock, double step, std::size_t n) {
        for (int i = 0; i < 4; ++i) {
            clock.advance(step);
            if (waitFor(n, std::chrono::seconds(2))) return true;
        }
        return waitFor(n);
    }
    // Waits (bounded) for the outcome with this label.
    Outcome waitForLabel(const std::string& label) {
        std::unique_lock lock(mutex_);
        const Outcome* found = nullptr;
        changed_.wait_for(lock, kWaitLimit, [&] {
            for (const auto& o : outcomes_) {
                if (o.label == label) found = &o;
            }
            return found != nullptr;
        });
        if (!found) {
            ADD_FAILURE() << "no completion " << label;
            return Outcome{"missing", {}, {}};
        }
        return *found;
    }
    std::vector<Outcome> outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }
    Outcome at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return i < outcomes_.size() ? outcomes_[i] : Outcome{"missing", {}, {}};
    }
    // Waits until everything posted to `queue` before this call has run.
    static void drain(const ExecutorPtr& queue) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        queue->post([&] {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait_for(lock, kWaitLimit, [&] { return done; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

inline std::int64_t codeOf(const OptError& e) { return e ? e->code : 0; }

// Waits (bounded) until `done` holds, for a state another thread sets without telling anyone.
inline bool waitUntil(const std::function<bool()>& done) { return kavlo::test::eventually(done, kWaitLimit); }

}  // namespace kavlo::ui::test
