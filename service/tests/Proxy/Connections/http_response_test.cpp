#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/HTTPMessage.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"

using namespace kavlo;

namespace {

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// The connection side: records every call and whether it came on the connection's queue.
class RecordingConnection : public HTTPResponseDelegate {
public:
    explicit RecordingConnection(DispatchQueuePtr queue = nullptr) : queue_(std::move(queue)) {}

    void responseReceivedHeaderData(HTTPResponse&, const Data& data, std::int64_t statusCode) override {
        record("header " + std::to_string(statusCode) + " " + std::string(data.begin(), data.end()));
    }
    void responseReceivedBodyData(HTTPResponse&, const Data& data) override {
        record("body " + std::string(data.begin(), data.end()));
    }
    void finishedReceivingDataForResponse(HTTPResponse&) override { record("finished"); }
    void connectionShouldCloseForResponse(HTTPResponse&) override { record("close"); }
    AbsoluteTime lastResponseTime() override { return 123.5; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool allOnQueue() const {
        std::lock_guard lock(mutex_);
        return allOnQueue_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        if (queue_ && !queue_->isCurrent()) allOnQueue_ = false;
        calls_.push_back(std::move(call));
    }

    DispatchQueuePtr queue_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    bool allOnQueue_ = true;
};

struct TestContext : HTTPResponseContext {
    std::string greeting = "hello";
};

// A responder class as the service writes them: keeps its arguments, works on its queue, answers
// every request with one small reply.
class GreetingResponse : public HTTPResponse {
public:
    GreetingResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr queue,
                     HTTPResponseContextPtr context)
        : HTTPResponse(request, delegate, queue, context),
          request_(request),
          queue_(std::move(queue)),
          context_(std::dynamic_pointer_cast<TestContext>(context)) {
        setDelegate(std::move(delegate));
    }

    void start() override { answerLater(); }
    void resetWithNewRequest(const HTTPMessage& request) override {
        request_ = request;
        answerLater();
    }
    void appendRequestData(const Data& data) override { received_.insert(received_.end(), data.begin(), data.end()); }

    int starts = 0;

private:
    void answerLater() {
        ++starts;
        queue_->post([weak = weak_from_this()] {
            auto self = std::static_pointer_cast<GreetingResponse>(weak.lock());
            if (!self) return;
            const std::string text = (self->context_ ? self->context_->greeting : std::string("none")) + " " +
                                     self->request_.requestTarget();
            self->sendHeaderData(bytes("HTTP/1.1 200 OK\r\n\r\n"), 200);
            self->sendBodyData(bytes(text));
            self->sendFinished();
        });
    }

    HTTPMessage request_;
    ExecutorPtr queue_;
    std::shared_ptr<TestContext> context_;
    Data received_;
};

HTTPMessage request(const std::string& target) {
    HTTPMessage m = HTTPMessage::initEmptyRequest();
    m.appendData("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return m;
}

void drain(const DispatchQueuePtr& queue) {
    std::promise<void> done;
    queue->post([&] { done.set_value(); });
    done.get_future().wait();
}

}  // namespace

TEST(HTTPResponseTest, ResponderClassMakesAWorkingResponderOnTheConnectionQueue) {
    auto queue = DispatchQueue::create("HTTPConnection_7");
    auto connection = std::make_shared<RecordingConnection>(queue);
    const auto responseClass = HTTPResponseClass::of<GreetingResponse>("GreetingResponse");
    ASSERT_TRUE(responseClass.isValid());
    EXPECT_EQ(responseClass.name(), "GreetingResponse");

    HTTPResponsePtr responder =
        responseClass.create(request("/first"), connection, queue, std::make_shared<TestContext>());
    ASSERT_TRUE(responder);
    EXPECT_EQ(static_cast<GreetingResponse&>(*responder).starts, 1);
    drain(queue);
    responder->resetWithNewRequest(request("/second"));
    drain(queue);

    EXPECT_EQ(connection->calls(),
              (std::vector<std::string>{"header 200 HTTP/1.1 200 OK\r\n\r\n", "body hello /first", "finished",
                                        "header 200 HTTP/1.1 200 OK\r\n\r\n", "body hello /second", "finished"}));
    EXPECT_TRUE(connection->allOnQueue());
    EXPECT_EQ(responder->delegateLastResponseTime(), 123.5);

    // A context of another listener's class is not taken.
    HTTPResponsePtr other =
        responseClass.create(request("/x"), connection, queue, std::make_shared<HTTPResponseContext>());
    drain(queue);
    EXPECT_EQ(connection->calls().at(7), "body none /x");
}

// The base keeps nothing and sets no delegate: it produces no output.
TEST(HTTPResponseTest, BaseResponderProducesNothing) {
    auto queue = DispatchQueue::create("HTTPConnection_8");
    auto connection = std::make_shared<RecordingConnection>();
    HTTPResponsePtr responder =
        HTTPResponseClass::of<HTTPResponse>("HTTPResponse").create(request("/"), connection, queue, nullptr);
    ASSERT_TRUE(responder);
    EXPECT_FALSE(responder->delegate());
    responder->resetWithNewRequest(request("/next"));
    responder->appendRequestData(bytes("body"));
    responder->cleanup();
    responder->sendHeaderData(bytes("HTTP/1.1 200 OK\r\n\r\n"), 200);
    responder->sendConnectionShouldClose();
    drain(queue);
    EXPECT_TRUE(connection->calls().empty());
    EXPECT_EQ(responder->delegateLastResponseTime(), 0);

    EXPECT_FALSE(HTTPResponseClass().isValid());
    EXPECT_FALSE(HTTPResponseClass().create(request("/"), connection, queue, nullptr));
}

// Once the connection is gone or has let go, a late callback of its responder reaches nothing
// (under the address sanitizer a call into the freed connection would fail the test).
TEST(HTTPResponseTest, LateCallbacksReachNoConnection) {
    auto queue = DispatchQueue::create("HTTPConnection_9");
    auto kept = std::make_shared<RecordingConnection>();
    auto dropped = std::make_shared<RecordingConnection>();
    const auto responseClass = HTTPResponseClass::of<GreetingResponse>("GreetingResponse");

    // The queue is held, so both responders' work is still pending when their connections let go.
    std::promise<void> release;
    queue->post([f = release.get_future().share()] { f.wait(); });

    // Cleared by the connection before cleanup.
    HTTPResponsePtr cleared = responseClass.create(request("/a"), kept, queue, nullptr);
    cleared->setDelegate({});
    cleared->cleanup();

    // The connection released while the responder still has work queued.
    HTTPResponsePtr orphan = responseClass.create(request("/b"), dropped, queue, nullptr);
    dropped.reset();
    release.set_value();
    drain(queue);

    EXPECT_TRUE(kept->calls().empty());
    EXPECT_FALSE(orphan->delegate());
    orphan->sendBodyData(bytes("late"));
    orphan->sendFinished();
    EXPECT_EQ(orphan->delegateLastResponseTime(), 0);
}
