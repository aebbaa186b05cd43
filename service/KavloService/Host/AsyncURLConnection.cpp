#include "service/KavloService/Host/AsyncURLConnection.h"

#include <algorithm>
#include <utility>

#include "platform/log/Log.h"
#include "platform/net/TlsSettings.h"
#include "service/KavloService/Base/FetchSocket.h"

namespace kavlo {

namespace {

const Data kCRLF = {'\r', '\n'};

std::string hostOf(const HTTPMessage& request) {
    return request.url() ? request.url()->host() : std::string();
}

}  // namespace

std::shared_ptr<AsyncURLConnection> AsyncURLConnection::create(HTTPMessage request,
                                                               std::weak_ptr<AsyncURLConnectionDelegate> delegate,
                                                               ExecutorPtr delegateQueue, std::shared_ptr<void> userData,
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
      clock_(options_.clock ? options_.clock : Clock::system()),
      taskQueue_(DispatchQueue::create("AsyncURLConnectionQueue")),
      delegateQueue_(delegateQueue ? std::move(delegateQueue)
                                   : ExecutorPtr(DispatchQueue::create("AsyncURLConnectionDelegateQueue"))),
      host_(hostOf(request_)),
      userData_(std::move(userData)) {}

AsyncURLConnection::~AsyncURLConnection() {
    if (timer_) timer_->cancel();
    if (socket_) {
        socket_->setDelegate(nullptr, nullptr);
        socket_->disconnect();
    }
}

std::shared_ptr<void> AsyncURLConnection::userData() const {
    std::lock_guard<std::mutex> lock(userDataMutex_);
    return userData_;
}

void AsyncURLConnection::setUserData(std::shared_ptr<void> userData) {
    std::lock_guard<std::mutex> lock(userDataMutex_);
    userData_ = std::move(userData);
}

void AsyncURLConnection::startConnection() {
    const auto& url = request_.url();
    if (!request_.isValid() || !url) {
        return failWith(Error::make(kURLErrorDomain, urlerror::kBadURL, "unsupported URL"));
    }
    if (url->scheme() != "http" && url->scheme() != "https") {
        return failWith(Error::make(kURLErrorDomain, urlerror::kUnsupportedURL, "unsupported URL"));
    }
    socket_ = AsyncSocket::create(nullptr, nullptr, options_.ioContext, clock_);
    socket_->setDelegate(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), taskQueue_);

    if (options_.timeout >= 0) {
        std::weak_ptr<AsyncURLConnection> weak = weak_from_this();
        timer_ = clock_->callAfter(options_.timeout, taskQueue_, [weak] {
            if (auto self = weak.lock()) {
                log::info("AsyncURLConnection: ", self->host_, ": the request timed out");
                self->errorInResponse("overall time-out");
            }
        });
    }

    if (auto e = socket_->connectToHost(url->host(), url->portOrDefault(), kConnectTimeout)) {
        log::info("AsyncURLConnection: cannot connect to ", url->host(), ": ", e->localizedDescription());
        failWith(*e);
    }
}

void AsyncURLConnection::socketDidConnectToHost(AsyncSocket& socket, const std::string&, std::uint16_t) {
    if (&socket != socket_.get() || ended_) return;
    if (request_.url()->scheme() == "https") socket_->startTLS(TlsSettings::makeClient(host_, options_.caFile));
    socket_->writeData(request_.messageData(), kWriteTimeout, kTagRequest);
    socket_->readDataToData(kCRLF, kStatusLineTimeout, options_.limits.maxLineLength, kTagHeader);
}

void AsyncURLConnection::socketDidReadData(AsyncSocket& socket, Data data, long tag) {
    if (&socket != socket_.get() || ended_) return;
    if (tag == kTagHeader) {
        incomingHeaderData(data);
    } else {
        incomingBodyData(data, tag);
    }
}

void AsyncURLConnection::incomingHeaderData(const Data& data) {
    if (!response_) response_ = HTTPMessage::initEmptyResponse(options_.limits);
    if (!response_->appendData(data)) {
        log::verbose("AsyncURLConnection: reply header refused: ", response_->failureReason());
        return errorInResponse("header refused");
    }
    if (!response_->isHeaderComplete()) {
        socket_->readDataToData(kCRLF, kHeaderLineTimeout, options_.limits.maxLineLength, kTagHeader);
        return;
    }
    framing_ = HTTPBodyFraming::forResponse(*response_, request_.method(),
                                            HTTPBodyFramingLimits::fromHeaderLimits(options_.limits, true));
    if (framing_.hasFailed()) {
        log::verbose("AsyncURLConnection: ", framing_.failureReason());
        return errorInResponse("framing refused");
    }
    responseContentLengthReceived_ = 0;
    switch (framing_.kind()) {
        case HTTPBodyFraming::Kind::kChunked: responseContentLength_ = kChunkedLength; break;
        case HTTPBodyFraming::Kind::kLength: responseContentLength_ = framing_.contentLength(); break;
        default: responseContentLength_ = 0; break;
    }
    readNext();
}

void AsyncURLConnection::readNext() {
    if (framing_.isComplete()) return finish();
    const auto next = framing_.nextRead(kReadPieceSize);
    const auto state = framing_.state();
    switch (next.type) {
        case HTTPBodyFraming::Read::Type::kDone:
            return finish();
        case HTTPBodyFraming::Read::Type::kLine:
            socket_->readDataToData(kCRLF, -1, std::max<std::size_t>(next.amount, 2),
                                    state == HTTPBodyFraming::State::kTrailer ? kTagTrailer : kTagChunkSize);
            return;
        case HTTPBodyFraming::Read::Type::kBytes: {
            long tag = kTagBody;
            if (state == HTTPBodyFraming::State::kChunkData) tag = kTagChunkData;
            if (state == HTTPBodyFraming::State::kChunkEnd) tag = kTagChunkEnd;
            socket_->readDataToLength(next.amount, -1, tag);
            return;
        }
        case HTTPBodyFraming::Read::Type::kAny:
            socket_->readDataWithTimeout(-1, kTagBody, next.amount);
            return;
    }
}

void AsyncURLConnection::incomingBodyData(const Data& data, long tag) {
    std::string payload;
    consumeRead(framing_, data, &payload);
    if (framing_.hasFailed()) {
        log::verbose("AsyncURLConnection: ", framing_.failureReason());
        return errorInResponse("body refused");
    }
    if (!payload.empty()) {
        if (!receivedData_) receivedData_.emplace();
        receivedData_->append(payload);
        responseContentLengthReceived_ = framing_.bodyBytesReceived();
    }
    if (tag == kTagBody || tag == kTagChunkData) reportProgress();
    readNext();
}

void AsyncURLConnection::reportProgress() {
    const std::uint64_t length = receivedData_ ? receivedData_->size() : 0;
    const std::uint64_t expected = responseContentLength_.load();
    std::weak_ptr<AsyncURLConnection> weak = weak_from_this();
    auto delegate = delegate_;
    delegateQueue_->post([weak, delegate, length, expected] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) d->asyncURLConnectionDidLoadDataOfLength(*self, length, expected);
    });
}

void AsyncURLConnection::socketDidDisconnect(AsyncSocket& socket, const OptError& error) {
    if (&socket != socket_.get() || ended_) return;
    // A reply without length or chunking ends with the server's close.
    if (response_ && response_->isHeaderComplete() && isOrderlyClose(error)) {
        framing_.peerClosed();
        if (framing_.isComplete()) return finish();
    }
    log::verbose("AsyncURLConnection: ", host_, ": disconnected: ",
                 error ? error->localizedDescription() : std::string("no error"));
    errorInResponse("disconnected");
}

void AsyncURLConnection::closeSocket() {
    closeFetchSocket(socket_, timer_);
}

void AsyncURLConnection::finish() {
    if (ended_) return;
    ended_ = true;
    closeSocket();
    HTTPMessage response = response_ ? *response_ : HTTPMessage();
    std::optional<Data> data;
    if (receivedData_) data = Data(receivedData_->begin(), receivedData_->end());
    receivedData_.reset();
    std::weak_ptr<AsyncURLConnection> weak = weak_from_this();
    auto delegate = delegate_;
    delegateQueue_->post([weak, delegate, response = std::move(response), data = std::move(data)] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) d->asyncURLConnectionDidReceiveURLResponse(*self, response, data);
    });
}

void AsyncURLConnection::errorInResponse(const char* why) {
    log::verbose("AsyncURLConnection: ", host_, ": request failed: ", why);
    failWith(Error(host_, kFailureCode));
}

void AsyncURLConnection::failWith(Error error) {
    if (ended_) return;
    ended_ = true;
    closeSocket();
    receivedData_.reset();
    std::weak_ptr<AsyncURLConnection> weak = weak_from_this();
    auto delegate = delegate_;
    delegateQueue_->post([weak, delegate, error = std::move(error)] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) d->asyncURLConnectionDidFailWithError(*self, error);
    });
}

}  // namespace kavlo
