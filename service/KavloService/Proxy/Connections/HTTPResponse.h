#pragma once

// The contract between a listener's client connection and the responder that gives its requests
// a meaning. A connection makes one responder (through its listener's HTTPResponseClass) at its
// first complete request header, hands it every later request and the body bytes, and writes back
// what the responder gives its delegate.
//
// Every call in both directions runs on the connection's serial queue, which the responder gets
// as its response queue: a responder that opens sockets of its own has them report on that queue
// and calls its delegate only from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/HTTPMessage.h"
#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "platform/net/AsyncSocket.h"

namespace kavlo {

class HTTPResponse;

// The per-listener object shared by all responders of that listener; subclasses carry the
// components the responders need.
class HTTPResponseContext {
public:
    virtual ~HTTPResponseContext() = default;
};
using HTTPResponseContextPtr = std::shared_ptr<HTTPResponseContext>;

// What a responder's output goes to: the client connection.
class HTTPResponseDelegate {
public:
    virtual ~HTTPResponseDelegate() = default;
    // The serialised reply header. Status 101 turns the connection into a byte tunnel; any
    // other status makes it read the client's next request at once.
    virtual void responseReceivedHeaderData(HTTPResponse& response, const Data& data, std::int64_t statusCode) = 0;
    // Reply body bytes (or, in a tunnel, the remote side's bytes), written as they are.
    virtual void responseReceivedBodyData(HTTPResponse& response, const Data& data) = 0;
    // The same with flow control: `written` runs on the connection's queue once the bytes are
    // written to the client, so a relaying responder reads its next piece only then. A
    // connection without flow control writes them and calls `written` at once.
    virtual void responseReceivedBodyDataWithCompletion(HTTPResponse& response, const Data& data, Task written) {
        responseReceivedBodyData(response, data);
        if (written) written();
    }
    // The same for bytes the responder hands over (without `written`: as responseReceivedBodyData);
    // a connection that queues them keeps them instead of a copy.
    virtual void responseReceivedOwnedBodyData(HTTPResponse& response, Data data, Task written) {
        if (written) responseReceivedBodyDataWithCompletion(response, data, std::move(written));
        else responseReceivedBodyData(response, data);
    }
    // The reply is complete: the connection notes the time.
    virtual void finishedReceivingDataForResponse(HTTPResponse& response) = 0;
    // Close the client connection once the queued writes are out.
    virtual void connectionShouldCloseForResponse(HTTPResponse& response) = 0;
    // When finishedReceivingDataForResponse last came; 0 before the first.
    virtual AbsoluteTime lastResponseTime() = 0;
    // In a tunnel whose far end is `upstream` (connected, on the connection's queue): the
    // connection may relay its own socket and `upstream` kernel to kernel from here on. True
    // when it did: both sockets then carry the tunnel by themselves, ignore further reads and
    // writes, and end together. False: relay through reads and writes as before.
    virtual bool relayTunnelWithSocket(HTTPResponse& response, const AsyncSocketPtr& upstream) {
        (void)response, (void)upstream;
        return false;
    }
};
using HTTPResponseDelegatePtr = std::shared_ptr<HTTPResponseDelegate>;
using HTTPResponseDelegateRef = std::weak_ptr<HTTPResponseDelegate>;

// The base of every responder class. On its own it is a responder that does nothing: it keeps
// none of its arguments and sets no delegate, so it produces no output.
class HTTPResponse : public std::enable_shared_from_this<HTTPResponse> {
public:
    // A responder class keeps the request, sets the delegate, does all of its work on
    // `responseQueue` and takes `responseContext` when it is of its own context class.
    HTTPResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr responseQueue,
                 HTTPResponseContextPtr responseContext);
    virtual ~HTTPResponse() = default;
    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    // Called once by HTTPResponseClass::create right after construction, on the creating
    // thread, when shared_from_this works: a responder class starts its work from here,
    // asynchronously on its queue.
    virtual void start() {}
    // The next request on the same connection, or the start of a tunnel (a request whose
    // tunneledRequest is set; empty after a 101 answer).
    virtual void resetWithNewRequest(const HTTPMessage& request) { (void)request; }
    // The current request's body bytes exactly as read (chunk framing included), or in a tunnel
    // the client's bytes to relay.
    virtual void appendRequestData(const Data& bytes) { (void)bytes; }
    // The same with flow control: the responder runs `written` (on its queue) once it has passed
    // the bytes on, and a connection that uses this reads the client's next piece only then. The
    // base hands them to appendRequestData and calls `written` at once.
    virtual void appendRequestDataWithCompletion(const Data& bytes, Task written) {
        appendRequestData(bytes);
        if (written) written();
    }
    // The client connection has closed (it cleared the delegate first): stop and close what was
    // opened.
    virtual void cleanup() {}

    // Held weakly: the connection owns the responder, not the reverse. Null once the connection
    // is gone or has cleared it.
    HTTPResponseDelegatePtr delegate() const;
    void setDelegate(HTTPResponseDelegateRef delegate);

    // The delegate calls, each dropped when there is no delegate any more (a late callback of a
    // closed connection's responder reaches nothing).
    void sendHeaderData(const Data& data, std::int64_t statusCode);
    void sendBodyData(const Data& data);
    // With flow control (see responseReceivedBodyDataWithCompletion); without a delegate nothing
    // is written and `written` is dropped.
    void sendBodyData(const Data& data, Task written);
    void sendBodyData(Data&& data, Task written);
    void sendFinished();
    void sendConnectionShouldClose();
    // 0 without a delegate.
    AbsoluteTime delegateLastResponseTime();
    // False without a delegate.
    bool sendRelayTunnelWithSocket(const AsyncSocketPtr& upstream);

private:
    mutable Mutex delegateMutex_;
    HTTPResponseDelegateRef delegate_ GUARDED_BY(delegateMutex_);
};
using HTTPResponsePtr = std::shared_ptr<HTTPResponse>;

// A listener's responder class: makes the one responder of each connection.
class HTTPResponseClass {
public:
    using Factory = std::function<HTTPResponsePtr(const HTTPMessage&, HTTPResponseDelegateRef, ExecutorPtr,
                                                  HTTPResponseContextPtr)>;

    // No class: a listener configured with it is refused.
    HTTPResponseClass() = default;

    // A class derived from HTTPResponse, made with the base's constructor arguments. A class
    // that names its context class (`using Context = ...;`) takes that class, typed: it gets the
    // listener's context when the context is of that class, else none. This is the one place
    // where the listener's context is narrowed.
    template <class R>
    static HTTPResponseClass of(std::string name) {
        static_assert(std::is_base_of_v<HTTPResponse, R>, "a responder class derives from HTTPResponse");
        return HTTPResponseClass(std::move(name), [](const HTTPMessage& request, HTTPResponseDelegateRef delegate,
                                                     ExecutorPtr queue, HTTPResponseContextPtr context) {
            return make<R>(request, std::move(delegate), std::move(queue), std::move(context));
        });
    }

    bool isValid() const { return static_cast<bool>(factory_); }
    const std::string& name() const { return name_; }

    // A new responder, its start() already called; null for an invalid class.
    HTTPResponsePtr create(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr responseQueue,
                           HTTPResponseContextPtr responseContext) const;

private:
    template <class R>
    static HTTPResponsePtr make(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr queue,
                                HTTPResponseContextPtr context) {
        if constexpr (requires { typename R::Context; }) {
            static_assert(std::is_base_of_v<HTTPResponseContext, typename R::Context>);
            auto typed = std::dynamic_pointer_cast<typename R::Context>(std::move(context));
            return std::make_shared<R>(request, std::move(delegate), std::move(queue), std::move(typed));
        } else {
            return std::make_shared<R>(request, std::move(delegate), std::move(queue), std::move(context));
        }
    }

    HTTPResponseClass(std::string name, Factory factory) : name_(std::move(name)), factory_(std::move(factory)) {}

    std::string name_;
    Factory factory_;
};

}  // namespace kavlo
