#include "service/KavloService/Host/AsyncURLConnection.h"

#include <string_view>
#include <utility>

#include "platform/log/Log.h"

namespace kavlo {

namespace {

std::string hostOf(const HTTPMessage& request) { return request.url() ? request.url()->host() : std::string(); }

}  // namespace

std::shared_ptr<AsyncURLConnection> AsyncURLConnection::create(HTTPMessage request,
                                                               std::weak_ptr<AsyncURLConnectionDelegate> delegate,
                                                               ExecutorPtr delegateQueue,
                                                               std::shared_ptr<void> userData,
                                                               AsyncURLConnectionOptions options) {
    std::shared_ptr<AsyncURLConnection> connection(new AsyncURLConnection(
        std::move(request), std::move(delegate), std::move(delegateQueue), std::move(userData), std::move(options)));
    std::weak_ptr<AsyncURLConnection> weak = connection;
    connection->taskQueue_->post([weak] {
        if (auto self = weak.lock()) self->startConnection();
    });
    return connection;
}

AsyncURLConnection::AsyncURLConnection(HTTPMessage request, std::weak_ptr<AsyncURLConnectionDelegate> delegate,
                                       ExecutorPtr delegateQueue, std::shared_ptr<void> userData,
                                       AsyncURLConnectionOptions options)
    : request_(std::move(request)),
      delegate_(std::move(delegate)),
      options_(std::move(options)),
      taskQueue_(DispatchQueue::create("AsyncURLConnectionQueue")),
      delegateQueue_(delegateQueue ? std::move(delegateQueue)
                                   : ExecutorPtr(DispatchQueue::create("AsyncURLConnectionDelegateQueue"))),
      host_(hostOf(request_)),
      userData_(std::move(userData)) {}

AsyncURLConnection::~AsyncURLConnection() = default;

std::shared_ptr<void> AsyncURLConnection::userData() const {
    MutexLock lock(userDataMutex_);
    return userData_;
}

void AsyncURLConnection::setUserData(std::shared_ptr<void> userData) {
    MutexLock lock(userDataMutex_);
    userData_ = std::move(userData);
}

void AsyncURLConnection::startConnection() {
    exchange_ = HTTPExchange::create(taskQueue_, {options_.clock, options_.ioContext, options_.caFile});

    HTTPExchangeRequest r;
    r.message = request_;
    r.sink = HTTPBodySink::memory(options_.limits.maxBody);
    r.timeout = options_.timeout;
    r.stepTimeouts = {kConnectTimeout, kWriteTimeout, kStatusLineTimeout, kHeaderLineTimeout};
    r.limits = options_.limits;
    r.pieceSize = kReadPieceSize;
    r.wholePieces = true;
    std::weak_ptr<AsyncURLConnection> weak = weak_from_this();
    r.onHeader = [weak](const HTTPMessage&, const HTTPBodyFraming& framing) -> OptError {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        self->responseContentLengthReceived_ = 0;
        switch (framing.kind()) {
            case HTTPBodyFraming::Kind::kChunked: self->responseContentLength_ = kChunkedLength; break;
            case HTTPBodyFraming::Kind::kLength: self->responseContentLength_ = framing.contentLength(); break;
            default: self->responseContentLength_ = 0; break;
        }
        return std::nullopt;
    };
    r.onBody = [weak](std::string_view, const HTTPBodyFraming& framing) -> OptError {
        if (auto self = weak.lock()) {
            self->responseContentLengthReceived_ = framing.bodyBytesReceived();
            self->reportProgress(framing.bodyBytesReceived());
        }
        return std::nullopt;
    };
    exchange_->send(std::move(r), [weak](HTTPExchangeResult result) {
        if (auto self = weak.lock()) self->exchangeDidEnd(std::move(result));
    });
}

void AsyncURLConnection::reportProgress(std::uint64_t length) {
    const std::uint64_t expected = responseContentLength_.load();
    std::weak_ptr<AsyncURLConnection> weak = weak_from_this();
    auto delegate = delegate_;
    delegateQueue_->post([weak, delegate, length, expected] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) d->asyncURLConnectionDidLoadDataOfLength(*self, length, expected);
    });
}

void AsyncURLConnection::exchangeDidEnd(HTTPExchangeResult result) {
    exchange_.reset();
    std::weak_ptr<AsyncURLConnection> weak = weak_from_this();
    auto delegate = delegate_;
    if (result.error) {
        // What went wrong once the connect was under way is told as the host and one code; the
        // cause rides along as the failure reason, for the log.
        Error error = *result.error;
        if (result.failure != HTTPExchangeFailure::kNotStarted) {
            log::verbose("AsyncURLConnection: ", host_, ": request failed: ", error.localizedDescription());
            error = Error(host_, kFailureCode,
                          Dictionary{{kLocalizedFailureReasonKey, Value(error.localizedDescription())}});
        } else {
            log::info("AsyncURLConnection: cannot connect to ", host_, ": ", error.localizedDescription());
        }
        delegateQueue_->post([weak, delegate, error = std::move(error)] {
            auto self = weak.lock();
            auto d = delegate.lock();
            if (self && d) d->asyncURLConnectionDidFailWithError(*self, error);
        });
        return;
    }
    HTTPMessage response = result.response ? std::move(*result.response) : HTTPMessage();
    std::optional<Data> data;
    if (!result.body.empty()) data = Data(result.body.begin(), result.body.end());
    delegateQueue_->post([weak, delegate, response = std::move(response), data = std::move(data)] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) d->asyncURLConnectionDidReceiveURLResponse(*self, response, data);
    });
}

}  // namespace kavlo
