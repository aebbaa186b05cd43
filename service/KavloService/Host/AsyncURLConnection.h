#pragma once

// One HTTP or HTTPS request through HTTPExchange, the whole response handed to a delegate, with
// progress reports on the way. The object starts by itself when created and serves one request.
//
// Everything is bounded: header lines and fields by the header limits, the body by
// `limits.maxBody`, and the whole exchange by an overall time-out on the injected clock, so a
// server that stalls mid-body cannot hold the request open. The delegate gets exactly one of
// "received" and "failed"; progress reports come before it. The caller keeps the object until
// then: an object released earlier ends its request without a result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/HTTPMessage.h"
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/AsyncSocket.h"
#include "service/KavloService/Base/HTTPExchange.h"

namespace kavlo {

class AsyncURLConnection;

// Every operation runs on the connection's delegate queue; each has an empty default.
class AsyncURLConnectionDelegate {
public:
    virtual ~AsyncURLConnectionDelegate() = default;
    // The request completed; `data` is the body, none when there was none.
    virtual void asyncURLConnectionDidReceiveURLResponse(AsyncURLConnection& connection, const HTTPMessage& response,
                                                         const std::optional<Data>& data) {
        (void)connection, (void)response, (void)data;
    }
    virtual void asyncURLConnectionDidFailWithError(AsyncURLConnection& connection, const Error& error) {
        (void)connection, (void)error;
    }
    // Body bytes so far, and the expected length (0 unknown, kChunkedLength for chunked).
    virtual void asyncURLConnectionDidLoadDataOfLength(AsyncURLConnection& connection, std::uint64_t length,
                                                       std::uint64_t expectedLength) {
        (void)connection, (void)length, (void)expectedLength;
    }
};

struct AsyncURLConnectionOptions {
    ClockPtr clock;           // null: the system clock
    IoContextPtr ioContext;   // null: the shared pool
    std::string caFile;       // extra trust anchors (KAVLO_CA_FILE)
    double timeout = 120;     // the whole exchange (KAVLO_FETCH_TIMEOUT); negative: none
    HTTPHeaderLimits limits;  // header line and field count; maxBody caps the body
};

class AsyncURLConnection : public std::enable_shared_from_this<AsyncURLConnection> {
public:
    // The expected length reported for a chunked body.
    static constexpr std::uint64_t kChunkedLength = UINT64_MAX;
    // The code of every failure after the connect call (the domain is the request's host).
    static constexpr int kFailureCode = 1000;
    static constexpr std::size_t kReadPieceSize = 524288;
    static constexpr double kConnectTimeout = 15;
    static constexpr double kWriteTimeout = 30;
    static constexpr double kStatusLineTimeout = 60;
    static constexpr double kHeaderLineTimeout = 30;

    // Starts the request on the connection's own queue. The request's URL gives scheme, host
    // and port. A null delegate queue: a serial queue of the connection's own.
    static std::shared_ptr<AsyncURLConnection> create(HTTPMessage request,
                                                      std::weak_ptr<AsyncURLConnectionDelegate> delegate,
                                                      ExecutorPtr delegateQueue, std::shared_ptr<void> userData,
                                                      AsyncURLConnectionOptions options = {});
    // Ends a request still under way, without a result.
    ~AsyncURLConnection();
    AsyncURLConnection(const AsyncURLConnection&) = delete;
    AsyncURLConnection& operator=(const AsyncURLConnection&) = delete;

    const HTTPMessage& request() const { return request_; }
    std::shared_ptr<void> userData() const;
    void setUserData(std::shared_ptr<void> userData);
    std::uint64_t responseContentLength() const { return responseContentLength_.load(); }
    std::uint64_t responseContentLengthReceived() const { return responseContentLengthReceived_.load(); }
    const DispatchQueuePtr& taskQueue() const { return taskQueue_; }
    const ExecutorPtr& delegateQueue() const { return delegateQueue_; }

private:
    AsyncURLConnection(HTTPMessage request, std::weak_ptr<AsyncURLConnectionDelegate> delegate,
                       ExecutorPtr delegateQueue, std::shared_ptr<void> userData, AsyncURLConnectionOptions options);

    void startConnection();
    void exchangeDidEnd(HTTPExchangeResult result);
    void reportProgress(std::uint64_t length);

    const HTTPMessage request_;
    const std::weak_ptr<AsyncURLConnectionDelegate> delegate_;
    const AsyncURLConnectionOptions options_;
    const DispatchQueuePtr taskQueue_;
    const ExecutorPtr delegateQueue_;
    const std::string host_;

    mutable Mutex userDataMutex_;
    std::shared_ptr<void> userData_ GUARDED_BY(userDataMutex_);

    std::atomic<std::uint64_t> responseContentLength_{0};
    std::atomic<std::uint64_t> responseContentLengthReceived_{0};

    // Task queue only; released before the queue, so a late completion finds no connection.
    std::shared_ptr<HTTPExchange> exchange_;
};

}  // namespace kavlo
