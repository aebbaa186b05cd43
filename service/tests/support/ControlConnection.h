#pragma once

// A control connection as its socket drives it, without the socket: requests parsed by
// HTTPMessage and handed to an HTTPUIResponse on a serial queue of its own, the body in two
// pieces, and a recording delegate in place of the socket that keeps every reply (or the close).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Host/HTTPUIResponse.h"

namespace kavlo::uitest {

inline std::string xmlBody(const Dictionary& params) {
    return PropertyList::toXML(Value(Dictionary{{"request", Value(params)}}));
}

// --- The connection's side ----------------------------------------------------------------------

struct Event {
    bool closed = false;
    std::int64_t status = 0;
    std::string header;
    std::string body;
    Value plist;  // the parsed body

    const Value* response() const { return plist.find("response"); }
    const Value* error() const { return response() ? response()->find("error") : nullptr; }
    std::string errorCode() const { return error() && error()->stringFor("code") ? *error()->stringFor("code") : ""; }
};

class Wire : public HTTPResponseDelegate {
public:
    void responseReceivedHeaderData(HTTPResponse&, const Data& data, std::int64_t statusCode) override {
        std::lock_guard lock(mutex_);
        pending_ = Event{};
        pending_.status = statusCode;
        pending_.header = toString(data);
    }
    void responseReceivedBodyData(HTTPResponse&, const Data& data) override {
        std::lock_guard lock(mutex_);
        pending_.body = toString(data);
        auto parsed = PropertyList::parse(pending_.body);
        pending_.plist = parsed.value;
        events_.push_back(pending_);
        changed_.notify_all();
    }
    void finishedReceivingDataForResponse(HTTPResponse&) override {}
    void connectionShouldCloseForResponse(HTTPResponse&) override {
        std::lock_guard lock(mutex_);
        Event e;
        e.closed = true;
        events_.push_back(e);
        changed_.notify_all();
    }
    AbsoluteTime lastResponseTime() override { return 0; }

    // The next event; none when nothing comes within the bound.
    std::optional<Event> next(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
        Event e = events_.front();
        events_.pop_front();
        return e;
    }
    std::size_t pendingEvents() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    Event pending_;
};

// One control connection: its queue, its responder and what was written.
class Conn {
public:
    explicit Conn(HTTPResponseContextPtr context) : context_(std::move(context)) {}
    ~Conn() {
        if (responder_) responder_->cleanup();
        queue_->shutdown();
    }

    // Hands over one request (header text, then the body in two pieces) and returns what it
    // produced.
    std::optional<Event> send(const std::string& head, const std::string& body = "") {
        HTTPMessage message = HTTPMessage::initEmptyRequest();
        EXPECT_TRUE(message.appendData(head)) << message.failureReason();
        EXPECT_TRUE(message.isHeaderComplete());
        message.setUid(peerUid_);
        if (!responder_) {
            responder_ =
                HTTPResponseClass::of<HTTPUIResponse>("HTTPUIResponse").create(message, wire_, queue_, context_);
        } else {
            responder_->resetWithNewRequest(message);
        }
        if (!body.empty()) {
            const std::size_t half = body.size() / 2;
            responder_->appendRequestData(toData(body.substr(0, half)));
            responder_->appendRequestData(toData(body.substr(half)));
        }
        return wire_->next();
    }
    // A request for `command` with the body {"request": params}.
    std::optional<Event> command(const std::string& name, const Dictionary& params, const std::string& extra = "") {
        return raw(name, xmlBody(params), extra);
    }
    std::optional<Event> raw(const std::string& name, const std::string& body, const std::string& extra = "") {
        return send("GET http://localhost:60440/" + name + " HTTP/1.1\r\n" + extra +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                    body);
    }
    std::optional<Event> bare(const std::string& name, const std::string& extra = "") {
        return send("GET http://localhost:60440/" + name + " HTTP/1.1\r\n" + extra + "\r\n");
    }
    std::optional<Event> initialize() { return bare("initialize"); }

    // Waits until the queue has run everything handed to it so far.
    void drain() {
        queue_->sync([] {});
    }
    HTTPUIResponse& responder() { return static_cast<HTTPUIResponse&>(*responder_); }
    // The user the connection's peer identification found (0 unless set).
    void setPeerUid(std::int64_t uid) { peerUid_ = uid; }
    Wire& wire() { return *wire_; }

private:
    HTTPResponseContextPtr context_;
    DispatchQueuePtr queue_ = DispatchQueue::create("test-connection");
    std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
    HTTPResponsePtr responder_;
    std::int64_t peerUid_ = 0;
};

// A redirector whose status answers on a queue of its own.

inline void expectSuccess(const std::optional<Event>& e, const char* what = "") {
    ASSERT_TRUE(e) << what << ": no answer";
    ASSERT_FALSE(e->closed) << what << ": closed";
    EXPECT_EQ(e->status, 200) << what;
    EXPECT_NE(e->header.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << e->header;
    EXPECT_NE(e->header.find("Content-Type: text/xml\r\n"), std::string::npos) << e->header;
    EXPECT_NE(e->header.find("Content-Length: " + std::to_string(e->body.size()) + "\r\n"), std::string::npos)
        << e->header;
    ASSERT_TRUE(e->response()) << e->body;
    EXPECT_EQ(*e->response()->find("status"),
              Value(Dictionary{{"message", Value("Command Succeeded")}, {"code", Value("0")}}))
        << what;
}

inline void expectFailure(const std::optional<Event>& e, const std::string& code, const std::string& message,
                          const std::string& domain, const char* what = "") {
    ASSERT_TRUE(e) << what << ": no answer";
    ASSERT_FALSE(e->closed) << what << ": closed";
    EXPECT_EQ(e->status, 500) << what;
    EXPECT_NE(e->header.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << e->header;
    ASSERT_TRUE(e->error()) << what << ": " << e->body;
    Dictionary expected{{"code", Value(code)}, {"message", Value(message)}};
    if (!domain.empty()) expected["domain"] = Value(domain);
    EXPECT_EQ(*e->error(), Value(expected)) << what << ": " << e->body;
}

inline void expectClosedSilently(Conn& c, const std::optional<Event>& e, const char* what = "") {
    ASSERT_TRUE(e) << what << ": nothing happened";
    EXPECT_TRUE(e->closed) << what << ": answered " << e->body;
    c.drain();
    EXPECT_EQ(c.wire().pendingEvents(), 0u) << what << ": something written after the close";
}

// Adds the login token as the applications send it.
inline Dictionary withToken(const std::string& token, Dictionary params = {}) {
    params["user"] = Value(Dictionary{{"token", Value(token)}});
    return params;
}

}  // namespace kavlo::uitest
