#include "service/KavloService/Base/HTTPExchange.h"

#include <algorithm>
#include <utility>

#include "platform/log/Log.h"
#include "platform/net/TlsSettings.h"

namespace kavlo {

namespace {

enum Tag : long {
    kTagRequest = 1,
    kTagHeader = 2,
    kTagBody = 3,
};

const Data kCRLF = {'\r', '\n'};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// One of the comma-separated options of the message's Connection field.
bool hasConnectionOption(const HTTPMessage& message, std::string_view option) {
    const auto value = message.headerField("Connection");
    if (!value) return false;
    std::string_view rest(*value);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (equalsIgnoringCase(item, option)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// The peer's orderly close (TCP FIN, or the end of the TLS stream) comes as a lost connection
// "closed by the peer"; a reset or a failed read names its own reason.
bool isOrderlyClose(const OptError& error) {
    return error && error->domain == kURLErrorDomain && error->code == urlerror::kNetworkConnectionLost &&
           error->localizedFailureReason() == std::optional<std::string>("closed by the peer");
}

std::string originOf(const std::string& scheme, const std::string& host, std::uint16_t port) {
    return scheme + "://" + host + ":" + std::to_string(port);
}

std::string originOf(const URL& url) { return originOf(url.scheme(), url.host(), url.portOrDefault()); }

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a followed redirect sends: see HTTPExchangeRequest::onRedirect.
HTTPMessage redirectedMessage(const HTTPMessage& current, int status, const URL& target) {
    const std::string& method = current.method();
    const bool toGet = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
    const bool sameOrigin = current.url() && originOf(*current.url()) == originOf(target);
    HTTPMessage next = HTTPMessage::initRequestWithMethod(toGet ? "GET" : method, target, current.version());
    next.setHeaderField("Host", target.authority());
    for (const HTTPHeaderField& field : current.allHeaderFields()) {
        const std::string_view name = field.name;
        if (equalsIgnoringCase(name, "Host")) continue;
        if (!sameOrigin && (equalsIgnoringCase(name, "Authorization") ||
                            equalsIgnoringCase(name, "Proxy-Authorization") || equalsIgnoringCase(name, "Cookie")))
            continue;
        if (toGet && (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Content-Type") ||
                      equalsIgnoringCase(name, "Transfer-Encoding")))
            continue;
        next.setHeaderField(field.name, field.value);
    }
    if (!toGet) next.setBody(current.body());
    return next;
}

}  // namespace

HTTPBodySink HTTPBodySink::memory(std::uint64_t maxBytes) {
    HTTPBodySink sink;
    sink.maxBytes = maxBytes;
    return sink;
}

HTTPBodySink HTTPBodySink::file(std::string path, std::uint64_t maxBytes, mode_t mode) {
    HTTPBodySink sink;
    sink.kind = Kind::kFile;
    sink.path = std::move(path);
    sink.maxBytes = maxBytes;
    sink.mode = mode;
    return sink;
}

HTTPExchangeRequest HTTPExchangeRequest::get(const URL& url, std::string_view accept) {
    HTTPExchangeRequest r;
    r.message = HTTPMessage::initRequestWithMethod("GET", url, kHTTPVersion1_1);
    r.message.setHeaderField("Host", url.authority());
    r.message.setHeaderField("Accept", accept);
    return r;
}

struct HTTPExchange::Exchange {
    HTTPExchangeRequest request;
    Completion completion;
    std::uint64_t serial = 0;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool usedSocket = false;
    bool reused = false;
    int redirects = 0;
    TimerHandlePtr timer;
    std::optional<HTTPMessage> response;
    HTTPBodyFraming framing;
    std::string body;
    std::unique_ptr<AtomicFileWriter> file;
};

std::shared_ptr<HTTPExchange> HTTPExchange::create(ExecutorPtr executor, HTTPExchangeOptions options) {
    return std::shared_ptr<HTTPExchange>(new HTTPExchange(std::move(executor), std::move(options)));
}

HTTPExchange::HTTPExchange(ExecutorPtr executor, HTTPExchangeOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()) {}

HTTPExchange::~HTTPExchange() {
    closeSocket();
    if (current_) {
        if (current_->timer) current_->timer->cancel();
        complete(executor_, std::move(current_->completion), cancelledResult());
    }
    for (auto& queued : queued_) complete(executor_, std::move(queued->completion), cancelledResult());
}

OptError HTTPExchange::checkURL(const std::optional<URL>& url) {
    if (!url || url->host().empty()) return Error::make(kURLErrorDomain, urlerror::kBadURL, "unsupported URL");
    if (url->scheme() != "http" && url->scheme() != "https") {
        return Error::make(kURLErrorDomain, urlerror::kUnsupportedURL, "unsupported URL");
    }
    if (url->portOrDefault() == 0) return Error::make(kURLErrorDomain, urlerror::kBadURL, "unsupported URL");
    return std::nullopt;
}

std::optional<URL> HTTPExchange::redirectTarget(const URL& base, std::string_view location) {
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
    while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
    if (const auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
    if (location.empty()) return std::nullopt;
    std::optional<URL> target;
    if (location.substr(0, 2) == "//") {
        target = URL::parse(base.scheme() + ":" + std::string(location));
    } else if (location.front() == '/') {
        target = URL::fromOriginForm(base.scheme(), base.authority(), location);
    } else if (const auto colon = location.find(':');
               colon != std::string_view::npos && location.find_first_of("/?") > colon) {
        target = URL::parse(location);
    } else {
        // A relative path: beside the base's last segment.
        const std::string& path = base.path();
        const auto slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
        target = URL::fromOriginForm(base.scheme(), base.authority(), directory + std::string(location));
    }
    if (!target) return std::nullopt;
    return target->standardized();
}

HTTPExchangeResult HTTPExchange::cancelledResult() {
    HTTPExchangeResult result;
    result.failure = HTTPExchangeFailure::kCancelled;
    result.error = Error::make(kURLErrorDomain, urlerror::kCancelled, "cancelled");
    return result;
}

void HTTPExchange::complete(const ExecutorPtr& executor, Completion completion, HTTPExchangeResult result) {
    if (!completion || !executor) return;
    auto shared = std::make_shared<HTTPExchangeResult>(std::move(result));
    executor->post([completion = std::move(completion), shared] { completion(std::move(*shared)); });
}

void HTTPExchange::send(HTTPExchangeRequest request, Completion completion) {
    if (executor_->isCurrent()) return enqueue(std::move(request), std::move(completion));
    struct Pending {
        HTTPExchangeRequest request;
        Completion completion;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(request), std::move(completion)});
    std::weak_ptr<HTTPExchange> weak = weak_from_this();
    executor_->post([weak, pending] {
        if (auto self = weak.lock()) {
            self->enqueue(std::move(pending->request), std::move(pending->completion));
        } else if (pending->completion) {
            pending->completion(cancelledResult());
        }
    });
}

void HTTPExchange::cancel() {
    // Always later, so a callback that cancels never has the exchange end under its feet.
    std::weak_ptr<HTTPExchange> weak = weak_from_this();
    executor_->post([weak] {
        if (auto self = weak.lock()) self->cancelAll();
    });
}

void HTTPExchange::cancelAll() {
    auto queued = std::move(queued_);
    queued_.clear();
    if (current_) fail(HTTPExchangeFailure::kCancelled, *cancelledResult().error);
    for (auto& x : queued) complete(executor_, std::move(x->completion), cancelledResult());
    closeSocket();
}

void HTTPExchange::enqueue(HTTPExchangeRequest request, Completion completion) {
    auto x = std::make_unique<Exchange>();
    x->request = std::move(request);
    x->completion = std::move(completion);
    x->serial = ++nextSerial_;
    queued_.push_back(std::move(x));
    if (!current_) startNext();
}

void HTTPExchange::startNext() {
    if (current_ || queued_.empty()) return;
    current_ = std::move(queued_.front());
    queued_.pop_front();
    Exchange& x = *current_;

    const auto& url = x.request.message.url();
    if (auto e = checkURL(url)) return fail(HTTPExchangeFailure::kNotStarted, *e);
    if (!x.request.exactBytes && !x.request.message.isValid()) {
        return fail(HTTPExchangeFailure::kNotStarted,
                    Error::make(kURLErrorDomain, urlerror::kBadURL, "unsupported URL"));
    }
    x.scheme = url->scheme();
    x.host = url->host();
    x.port = url->portOrDefault();

    if (x.request.timeout >= 0) {
        std::weak_ptr<HTTPExchange> weak = weak_from_this();
        const std::uint64_t serial = x.serial;
        x.timer = clock_->callAfter(x.request.timeout, executor_, [weak, serial] {
            auto self = weak.lock();
            if (!self || !self->current_ || self->current_->serial != serial) return;
            log::info("HTTPExchange: ", self->current_->host, ": the request timed out");
            self->fail(HTTPExchangeFailure::kTimedOut,
                       Error::make(kURLErrorDomain, urlerror::kTimedOut, "The request timed out."));
        });
    }
    connectAndWrite();
}

void HTTPExchange::connectAndWrite() {
    Exchange& x = *current_;
    x.usedSocket = true;
    const std::string origin = originOf(x.scheme, x.host, x.port);
    if (socket_ && socketConnected_ && socketOrigin_ == origin && socket_->isConnected()) {
        x.reused = true;
        return writeRequest();
    }
    closeSocket();
    socket_ = AsyncSocket::create(nullptr, nullptr, options_.ioContext, clock_);
    socket_->setDelegate(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), executor_);
    socketOrigin_ = origin;
    if (auto e = socket_->connectToHost(x.host, x.port, x.request.stepTimeouts.connect)) {
        log::info("HTTPExchange: cannot connect to ", x.host, ": ", e->localizedDescription());
        fail(HTTPExchangeFailure::kNotStarted, *e);
    }
}

void HTTPExchange::socketDidConnectToHost(AsyncSocket& socket, const std::string&, std::uint16_t) {
    if (&socket != socket_.get()) return;
    socketConnected_ = true;
    if (!current_) return;
    if (current_->request.tls) {
        socket_->startTLS(current_->request.tls);
    } else if (current_->scheme == "https") {
        socket_->startTLS(TlsSettings::makeClient(current_->host, options_.caFile));
    }
    writeRequest();
}

void HTTPExchange::socketDidSecure(AsyncSocket& socket) {
    if (&socket == socket_.get()) socketSecured_ = true;
}

void HTTPExchange::writeRequest() {
    const HTTPExchangeRequest& r = current_->request;
    socket_->writeData(r.exactBytes ? *r.exactBytes : r.message.messageData(), r.stepTimeouts.write, kTagRequest);
    const std::size_t first = r.statusLineMaximum ? r.statusLineMaximum : r.limits.maxLineLength;
    socket_->readDataToData(kCRLF, r.stepTimeouts.statusLine, first, kTagHeader);
}

void HTTPExchange::socketDidReadData(AsyncSocket& socket, Data data, long tag) {
    if (&socket != socket_.get() || !current_) return;
    if (tag == kTagHeader) {
        incomingHeaderData(data);
    } else if (tag == kTagBody) {
        incomingBodyData(data);
    }
}

void HTTPExchange::incomingHeaderData(const Data& data) {
    Exchange& x = *current_;
    const HTTPExchangeRequest& r = x.request;
    if (!x.response) x.response = HTTPMessage::initEmptyResponse(r.limits);
    if (!x.response->appendData(data)) {
        log::verbose("HTTPExchange: ", x.host, ": reply header refused: ", x.response->failureReason());
        return fail(HTTPExchangeFailure::kBadHeader, Error::make(kURLErrorDomain, urlerror::kBadServerResponse,
                                                                 "The server's reply was not understood."));
    }
    if (!x.response->isHeaderComplete()) {
        socket_->readDataToData(kCRLF, r.stepTimeouts.headerLine, r.limits.maxLineLength, kTagHeader);
        return;
    }
    if (handledRedirect()) return;
    HTTPBodyFramingLimits limits = HTTPBodyFramingLimits::fromHeaderLimits(r.limits, false);
    limits.maxBody = r.sink.maxBytes;
    x.framing = HTTPBodyFraming::forResponse(*x.response, r.message.method(), limits);
    if (x.framing.hasFailed()) return failBody();
    if (r.onHeader) {
        if (auto e = r.onHeader(*x.response, x.framing)) return fail(HTTPExchangeFailure::kRefused, *e);
    }
    if (r.sink.kind == HTTPBodySink::Kind::kFile) {
        OptError error;
        x.file = AtomicFileWriter::create(r.sink.path, r.sink.mode, &error);
        if (!x.file) {
            return fail(HTTPExchangeFailure::kSink,
                        Error::make(kURLErrorDomain, urlerror::kCannotCreateFile,
                                    error ? error->localizedDescription() : std::string("cannot create the file")));
        }
    }
    readBody();
}

bool HTTPExchange::handledRedirect() {
    Exchange& x = *current_;
    HTTPExchangeRequest& r = x.request;
    const int status = x.response->statusCode();
    if (!r.onRedirect || r.exactBytes || !isRedirectStatus(status) || !r.message.url()) return false;
    const auto location = x.response->headerField("Location");
    if (!location) return false;
    const auto target = redirectTarget(*r.message.url(), *location);
    if (!target || checkURL(target)) {
        log::verbose("HTTPExchange: ", x.host, ": a redirect to no usable URL");
        fail(HTTPExchangeFailure::kBadHeader,
             Error::make(kURLErrorDomain, urlerror::kBadServerResponse, "The server's reply was not understood."));
        return true;
    }
    if (!r.onRedirect(*x.response, *target)) return false;
    if (!current_ || &x != current_.get()) return true;  // the hook cancelled or released the exchange
    if (x.redirects >= r.maxRedirects) {
        fail(HTTPExchangeFailure::kRedirects,
             Error::make(kURLErrorDomain, urlerror::kTooManyRedirects, "too many HTTP redirects"));
        return true;
    }
    ++x.redirects;
    r.message = redirectedMessage(r.message, status, *target);
    x.scheme = target->scheme();
    x.host = target->host();
    x.port = target->portOrDefault();
    x.response.reset();
    x.framing = HTTPBodyFraming();
    x.reused = false;
    // The 3xx's body is never read: its connection goes.
    closeSocket();
    connectAndWrite();
    return true;
}

void HTTPExchange::readBody() {
    Exchange& x = *current_;
    if (x.framing.isComplete()) return finish();
    const auto next = x.framing.nextRead(x.request.pieceSize);
    switch (next.type) {
        case HTTPBodyFraming::Read::Type::kDone: return finish();
        case HTTPBodyFraming::Read::Type::kLine:
            socket_->readDataToData(kCRLF, -1, std::max<std::size_t>(next.amount, 2), kTagBody);
            return;
        case HTTPBodyFraming::Read::Type::kBytes:
            if (x.framing.state() == HTTPBodyFraming::State::kBody && !x.request.wholePieces) {
                socket_->readDataWithTimeout(-1, kTagBody, next.amount);
            } else {
                socket_->readDataToLength(next.amount, -1, kTagBody);
            }
            return;
        case HTTPBodyFraming::Read::Type::kAny: socket_->readDataWithTimeout(-1, kTagBody, next.amount); return;
    }
}

void HTTPExchange::incomingBodyData(const Data& data) {
    Exchange& x = *current_;
    std::string payload;
    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    while (!rest.empty() && !x.framing.isComplete() && !x.framing.hasFailed()) {
        const std::size_t taken = x.framing.consume(rest, &payload);
        if (taken == 0) break;
        rest.remove_prefix(taken);
    }
    if (x.framing.hasFailed()) return failBody();
    if (!payload.empty()) {
        if (x.file) {
            if (auto e = x.file->append(payload)) {
                return fail(HTTPExchangeFailure::kSink,
                            Error::make(kURLErrorDomain, urlerror::kCannotWriteToFile, e->localizedDescription()));
            }
        } else {
            x.body.append(payload);
        }
        if (x.request.onBody) {
            if (auto e = x.request.onBody(payload, x.framing)) return fail(HTTPExchangeFailure::kRefused, *e);
        }
    }
    readBody();
}

void HTTPExchange::socketDidDisconnect(AsyncSocket& socket, const OptError& error) {
    if (&socket != socket_.get()) return;
    if (!current_) {
        // A kept socket that the server closed while idle: the next request connects anew.
        closeSocket();
        return;
    }
    Exchange& x = *current_;
    // A reply without length or chunking ends with the server's close.
    if (x.response && x.response->isHeaderComplete() && isOrderlyClose(error)) {
        x.framing.peerClosed();
        if (x.framing.isComplete()) return finish();
    }
    log::verbose("HTTPExchange: ", x.host,
                 ": disconnected: ", error ? error->localizedDescription() : std::string("no error"));
    fail(HTTPExchangeFailure::kConnection,
         error ? *error
               : Error::make(kURLErrorDomain, urlerror::kNetworkConnectionLost, "The network connection was lost."));
}

void HTTPExchange::failBody() {
    Exchange& x = *current_;
    log::verbose("HTTPExchange: ", x.host, ": reply body refused: ", x.framing.failureReason());
    if (x.framing.failure() == HTTPBodyFraming::Failure::kBodyTooLarge) {
        return fail(HTTPExchangeFailure::kBadBody,
                    Error::make(kURLErrorDomain, urlerror::kDataLengthExceedsMaximum, "The reply is too long."));
    }
    fail(HTTPExchangeFailure::kBadBody,
         Error::make(kURLErrorDomain, urlerror::kBadServerResponse, "The server's reply was not understood."));
}

bool HTTPExchange::mayKeepConnection() const {
    const Exchange& x = *current_;
    if (!x.request.keepConnection || !socket_ || !socketConnected_ || !x.response) return false;
    const HTTPMessage& reply = *x.response;
    const auto kind = x.framing.kind();
    if (kind != HTTPBodyFraming::Kind::kLength && kind != HTTPBodyFraming::Kind::kChunked &&
        kind != HTTPBodyFraming::Kind::kNone) {
        return false;
    }
    if (reply.statusCode() < 200) return false;
    if (hasConnectionOption(x.request.message, "close") || hasConnectionOption(reply, "close")) return false;
    if (reply.version() == kHTTPVersion1_1) return true;
    return reply.version() == kHTTPVersion1_0 && hasConnectionOption(reply, "keep-alive");
}

void HTTPExchange::finish() {
    if (!current_) return;
    const bool keep = mayKeepConnection();
    const bool secured = socketSecured_;
    auto x = std::move(current_);
    if (x->timer) x->timer->cancel();
    if (!keep) closeSocket();
    HTTPExchangeResult result;
    result.response = std::move(x->response);
    result.body = std::move(x->body);
    result.file = std::move(x->file);
    result.bodyBytes = x->framing.bodyBytesReceived();
    result.reusedConnection = x->reused;
    result.secured = secured;
    result.redirects = x->redirects;
    result.url = x->request.message.url();
    complete(executor_, std::move(x->completion), std::move(result));
    startNext();
}

void HTTPExchange::fail(HTTPExchangeFailure failure, Error error) {
    if (!current_) return;
    const bool secured = socketSecured_;
    auto x = std::move(current_);
    if (x->timer) x->timer->cancel();
    if (x->usedSocket) closeSocket();
    x->file.reset();  // its temporary file goes with it
    HTTPExchangeResult result;
    result.error = std::move(error);
    result.failure = failure;
    result.framingFailure = x->framing.failure();
    if (x->response && x->response->isHeaderComplete()) result.response = std::move(x->response);
    result.bodyBytes = x->framing.bodyBytesReceived();
    result.reusedConnection = x->reused;
    result.secured = secured;
    result.redirects = x->redirects;
    result.url = x->request.message.url();
    complete(executor_, std::move(x->completion), std::move(result));
    startNext();
}

void HTTPExchange::closeSocket() {
    if (socket_) {
        socket_->setDelegate(nullptr, nullptr);
        socket_->disconnect();
        socket_.reset();
    }
    socketConnected_ = false;
    socketSecured_ = false;
    socketOrigin_.clear();
}

}  // namespace kavlo
