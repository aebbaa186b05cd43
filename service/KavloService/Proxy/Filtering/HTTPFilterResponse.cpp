#include "service/KavloService/Proxy/Filtering/HTTPFilterResponse.h"

#include <utility>
#include <vector>

#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "platform/net/TlsSettings.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Proxy/Filtering/ErrorPages.h"
#include "service/KavloService/Proxy/Filtering/FilterDecision.h"
#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"

namespace kavlo {

namespace {

const Data kCRLF{'\r', '\n'};
// The end of a header: the whole of it comes in one read rather than a read per line.
const Data kHeaderEnd{'\r', '\n', '\r', '\n'};

// A reply header's most bytes: its longest lines, as many as it may have, and the empty one.
std::size_t maxHeaderBytes(const HTTPHeaderLimits& limits) { return limits.maxLineLength * (limits.maxFields + 2); }

std::string fieldsText(const HTTPMessage& message) {
    std::string out;
    for (const auto& field : message.allHeaderFields()) {
        if (!out.empty()) out += "\n";
        out += field.name + ": " + field.value;
    }
    return out;
}

std::string absoluteAddress(const HTTPMessage& request) {
    return request.url() ? request.url()->absoluteString() : request.requestTarget();
}

// The port a URL names, else the scheme's.
std::uint16_t portFor(const URL& url, bool tls) {
    if (url.port()) return *url.port();
    return tls ? 443 : 80;
}

std::string targetKey(bool tls, const std::string& host, std::uint16_t port) {
    return std::string(tls ? "tls|" : "tcp|") + host + "|" + std::to_string(port);
}

// Methods a connection that turns out closed may send once more (RFC 9110 section 9.2.2).
bool isIdempotent(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// No body follows the header: nothing of the request can still be on its way upstream.
bool hasNoBody(const HTTPMessage& request) {
    if (request.headerField("Transfer-Encoding")) return false;
    const auto length = request.headerField("Content-Length");
    return !length || *length == "0";
}

bool keepsConnection(const HTTPMessage& reply) {
    if (reply.version() != kHTTPVersion1_1) return false;
    const auto connection = reply.headerField("Connection");
    return !connection || ascii::lowercased(*connection).find("close") == std::string::npos;
}

// The client's request ends its connection after the reply (RFC 9112 section 9.3).
bool clientCloses(const HTTPMessage& request) {
    const auto connection = request.headerField("Connection");
    bool close = false, keepAlive = false;
    std::string_view rest = connection ? std::string_view(*connection) : std::string_view();
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view option = ascii::trim(rest.substr(0, comma));
        close = close || ascii::iequals(option, "close");
        keepAlive = keepAlive || ascii::iequals(option, "keep-alive");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return close || (request.version() != kHTTPVersion1_1 && !keepAlive);
}

bool isContentLengthLine(std::string_view line) {
    constexpr std::string_view kName = "content-length:";
    return ascii::startsWithIgnoringCase(line, kName);
}

}  // namespace

// ---- HTTPFilterResponseContext ----------------------------------------------------------------

HTTPFilterResponseContext::HTTPFilterResponseContext(Components components)
    : c_(std::move(components)), filterPool_(std::make_shared<UpstreamPool>(c_.clock)) {}

HTTPFilterResponseContext::ObserverToken HTTPFilterResponseContext::addStatusObserver(
    std::weak_ptr<HTTPFilterResponse> responder) {
    MutexLock lock(observersMutex_);
    const ObserverToken token = nextToken_++;
    observers_.emplace(token, std::move(responder));
    return token;
}

void HTTPFilterResponseContext::removeStatusObserver(ObserverToken token) {
    MutexLock lock(observersMutex_);
    observers_.erase(token);
}

void HTTPFilterResponseContext::statusChanged() {
    std::vector<std::shared_ptr<HTTPFilterResponse>> live;
    {
        MutexLock lock(observersMutex_);
        for (auto it = observers_.begin(); it != observers_.end();) {
            if (auto responder = it->second.lock()) {
                live.push_back(std::move(responder));
                ++it;
            } else {
                it = observers_.erase(it);
            }
        }
    }
    // Outside the lock: a responder may remove itself meanwhile.
    for (const auto& responder : live) responder->statusChangeNotificationReceived();
}

std::size_t HTTPFilterResponseContext::statusObserverCount() const {
    MutexLock lock(observersMutex_);
    return observers_.size();
}

// ---- HTTPFilterResponse: creation, reset, cleanup --------------------------------------------

HTTPFilterResponse::HTTPFilterResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate,
                                       ExecutorPtr responseQueue,
                                       std::shared_ptr<HTTPFilterResponseContext> responseContext)
    : HTTPResponse(request, delegate, responseQueue, responseContext),
      responseQueue_(responseQueue ? std::move(responseQueue)
                                   : ExecutorPtr(DispatchQueue::create("FilterResponseQueue"))),
      context_(std::move(responseContext)),
      originalRequest_(request) {
    setDelegate(std::move(delegate));
    observedUid_.store(request.uid());
}

HTTPFilterResponse::~HTTPFilterResponse() {
    if (context_ && observerToken_ != 0) context_->removeStatusObserver(observerToken_);
    // The sockets close as they go; their delegate (this) is gone, so nothing is called back.
    for (Upstream* u : {&filter_, &direct_}) {
        if (u->socket) u->socket->setDelegate(nullptr, nullptr);
    }
}

std::shared_ptr<HTTPFilterResponse> HTTPFilterResponse::self() {
    return std::static_pointer_cast<HTTPFilterResponse>(shared_from_this());
}

std::weak_ptr<HTTPFilterResponse> HTTPFilterResponse::weakSelf() { return self(); }

AbsoluteTime HTTPFilterResponse::now() const {
    const ClockPtr clock = context_ && context_->clock() ? context_->clock() : Clock::system();
    return clock->absoluteNow();
}

void HTTPFilterResponse::start() {
    if (context_) observerToken_ = context_->addStatusObserver(weakSelf());
    if (!originalRequest_.isValid() && !originalRequest_.tunneledRequest()) return;
    phase_ = Phase::kDeciding;
    const std::uint64_t generation = generation_;
    responseQueue_->post([weak = weakSelf(), generation] {
        if (auto s = weak.lock()) s->startConnection(generation);
    });
}

void HTTPFilterResponse::resetWithNewRequest(const HTTPMessage& request) {
    // The connection calls on our queue and hands the body right after, so the state changes
    // now; the decision follows in order on the queue.
    if (cleanedUp_.load()) return;
    originalRequest_ = request;
    observedUid_.store(request.uid());
    response_.reset();
    requestData_.clear();
    requestDataSize_ = 0;
    requestDataCut_ = false;
    requestSent_ = false;
    heldTunnelData_.clear();
    proxifiedRequest_.reset();
    directAccessActive_ = false;
    framing_ = HTTPBodyFraming();
    ++generation_;
    phase_ = Phase::kDeciding;
    const std::uint64_t generation = generation_;
    responseQueue_->post([weak = weakSelf(), generation] {
        if (auto s = weak.lock()) s->startConnection(generation);
    });
}

void HTTPFilterResponse::cleanup() {
    if (cleanedUp_.exchange(true)) return;
    if (context_ && observerToken_ != 0) context_->removeStatusObserver(observerToken_);
    observerToken_ = 0;
    if (phase_ == Phase::kIdle) returnFilterConnection();
    phase_ = Phase::kClosed;
    drop(filter_, true);
    drop(direct_, true);
    requestData_.clear();
    heldTunnelData_.clear();
}

void HTTPFilterResponse::returnFilterConnection() {
    if (!filterReusable_ || !filter_.socket || !filter_.connected || !filter_.writes.empty() || !context_) return;
    filterReusable_ = false;
    AsyncSocketPtr socket = filter_.socket;
    const std::string key = filter_.target;
    drop(filter_, false);
    context_->filterPool()->give(key, std::move(socket));
}

bool HTTPFilterResponse::takePooledFilterConnection(const std::string& key, const std::string& host, bool tls) {
    if (noPoolForNextFilterConnection_) {
        noPoolForNextFilterConnection_ = false;
        return false;
    }
    // A request that must not be sent twice takes a fresh connection: a pooled one may be
    // closed by the server just as the request goes out, and it could not be sent again.
    if (!context_ || !isIdempotent(originalRequest_.method())) return false;
    std::shared_ptr<AsyncSocketDelegate> asDelegate(self(), static_cast<AsyncSocketDelegate*>(this));
    while (AsyncSocketPtr socket = context_->filterPool()->take(key, responseQueue_)) {
        socket->setDelegate(std::weak_ptr<AsyncSocketDelegate>(asDelegate), responseQueue_);
        // Closed in between: its end went nowhere or comes to us for a socket we no longer know.
        if (socket->isDisconnected()) continue;
        filter_.socket = std::move(socket);
        filter_.connected = true;
        filter_.tls = tls;
        filter_.peerName = host;
        filter_.target = key;
        filter_.pooled = true;
        sendRequest();
        return true;
    }
    return false;
}

void HTTPFilterResponse::statusChangeNotificationReceived() {
    if (cleanedUp_.load() || !context_ || !context_->account()) return;
    // Only the profile map is read here; the close runs on the connection's queue.
    if (context_->account()->profileFactsForUID(observedUid_.load())) return;
    responseQueue_->post([weak = weakSelf()] {
        auto s = weak.lock();
        if (!s || s->cleanedUp_.load()) return;
        log::info("HTTPFilterResponse: the user lost the child profile; closing the connection");
        s->closeClient();
    });
}

// ---- The decision ------------------------------------------------------------------------------

void HTTPFilterResponse::startConnection(std::uint64_t generation) {
    KAVLO_ASSERT_ON(responseQueue_);
    if (generation != generation_ || phase_ != Phase::kDeciding || cleanedUp_.load()) return;
    const HTTPMessage& request = originalRequest_;

    FilterRequestFacts facts;
    facts.tunneled = request.tunneledRequest();
    facts.uid = request.uid();
    if (request.url()) facts.host = request.url()->host();
    facts.processName = request.processName();
    FilterCaches caches;
    FilterConnectivity connectivity;
    const AccountView* account = nullptr;
    if (context_ && context_->protocol()) {
        account = context_->account().get();
        if (const auto& list = context_->appControlList()) {
            caches.exemptsApp = [&list](const std::string& identifier) {
                return list->shouldExemptAppIdentifier(identifier);
            };
        }
        if (const auto& cache = context_->directAccessCache()) {
            caches.hasDirectAccessRule = [&cache, &request] { return cache->isCachedRequest(request); };
        }
        if (const auto& connection = context_->connection()) {
            connectivity.publicIP = connection->publicIP();
            connectivity.inCaptivePortal = connection->inCaptivePortal();
        }
    }
    const FilterDecision decision = decideFilterRoute(facts, account, caches, connectivity, now());

    if (decision.route == FilterDecision::Route::kTunnel) {
        log::verbose("     +++++ Tunneled Connection");
        startTunneledConnection();
        return;
    }
    if (request.targetForm() == HTTPMessage::TargetForm::kAbsolute && request.url()) {
        // The absolute target's authority is the host (RFC 9112 section 3.2.2): the filter
        // server and the site see the one the decision was made on.
        if (!originalRequest_.setHeaderField("Host", request.url()->authority())) {
            closeClient();
            return;
        }
    }
    switch (decision.route) {
        case FilterDecision::Route::kErrorPage:
            if (decision.reason == FilterDecision::Reason::kAmbiguousIPv4Literal) {
                log::info("HTTPFilterResponse: refused the IPv4 literal ", facts.host.value_or(""),
                          " (not in its plain spelling)");
            }
            sendError(decision.errorPage);
            return;
        case FilterDecision::Route::kDirect:
            log::verbose(">>>>>>>>>>> Request URL: ", absoluteAddress(request));
            log::verbose("      +++++ ", filterReasonName(decision.reason));
            directAccessActive_ = true;
            startDirectAccessConnection();
            return;
        case FilterDecision::Route::kFilterServer:
        case FilterDecision::Route::kTunnel: break;
    }
    log::verbose(">>>>>>>>>>> Request URL: ", absoluteAddress(request));
    directAccessActive_ = false;
    auto proxified = context_->protocol()->proxifyRequest(request, lastResponseTime_);
    if (!proxified) {
        sendError(ErrorPages::kFilterRequestFailed);
        return;
    }
    proxifiedRequest_ = std::move(*proxified);
    startFilterConnection();
}

void HTTPFilterResponse::startFilterConnection() {
    const auto& url = proxifiedRequest_->url();
    if (!url) {
        sendError(ErrorPages::kFilterRequestFailed);
        return;
    }
    const bool tls = url->scheme() == "https";
    phase_ = Phase::kSending;
    if (!useUpstream(filter_, url->host(), portFor(*url, tls), tls)) {
        log::warn("HTTPFilterResponse: cannot connect to the filter server");
        sendError(ErrorPages::kFilterRequestFailed);
        closeClient();
    }
}

void HTTPFilterResponse::startDirectAccessConnection() {
    response_.reset();
    proxifiedRequest_.reset();
    directAccessActive_ = true;
    requestSent_ = false;
    framing_ = HTTPBodyFraming();
    const auto& url = originalRequest_.url();
    if (!url) {
        // No Host field and no absolute target: nowhere to go.
        log::info("HTTPFilterResponse: a request without a host cannot go direct");
        sendError(ErrorPages::kInvalidResponseHeader);
        return;
    }
    const bool tls = originalRequest_.sslRequest() || url->scheme() == "https";
    phase_ = Phase::kSending;
    if (!useUpstream(direct_, url->host(), portFor(*url, tls), tls)) {
        log::info("HTTPFilterResponse: cannot connect to ", url->authority());
        closeClient();
    }
}

void HTTPFilterResponse::startTunneledConnection() {
    directAccessActive_ = true;
    phase_ = Phase::kTunnel;
    if (direct_.socket) {
        // A WebSocket upgrade on the connection that already went direct.
        if (direct_.connected) {
            flushHeldTunnelData();
            tunnelRead();
        }
        return;
    }
    const auto& url = originalRequest_.url();
    if (!url || url->host().empty()) {
        log::info("HTTPFilterResponse: a tunnel without a destination is closed");
        closeClient();
        return;
    }
    const bool https = url->scheme() == "https";
    // The bytes go as they are: no TLS of ours on a tunnel.
    if (!useUpstream(direct_, url->host(), portFor(*url, https), false)) {
        log::info("HTTPFilterResponse: cannot open the tunnel to ", url->authority());
        closeClient();
    }
}

bool HTTPFilterResponse::useUpstream(Upstream& upstream, const std::string& host, std::uint16_t port, bool tls) {
    const std::string key = targetKey(tls, host, port);
    if (upstream.socket && upstream.target == key) {
        if (upstream.connected) {
            if (phase_ == Phase::kTunnel) {
                flushHeldTunnelData();
                tunnelRead();
            } else {
                sendRequest();
            }
        }
        // Still connecting: the connect callback sends.
        return true;
    }
    // Opened for another site or server: never reuse it for this one.
    drop(upstream, true);
    if (&upstream == &filter_ && takePooledFilterConnection(key, host, tls)) return true;
    // On the response queue's strand (the client connection's), so its callbacks need no hop.
    auto socket = AsyncSocket::create(nullptr, responseQueue_, context_ ? context_->ioContext() : nullptr,
                                      context_ ? context_->clock() : nullptr);
    std::shared_ptr<AsyncSocketDelegate> asDelegate(self(), static_cast<AsyncSocketDelegate*>(this));
    socket->setDelegate(std::weak_ptr<AsyncSocketDelegate>(asDelegate), responseQueue_);
    upstream.socket = socket;
    upstream.connected = false;
    upstream.tls = tls;
    upstream.peerName = host;
    upstream.target = key;
    if (OptError error = socket->connectToHost(host, port, kConnectTimeout)) {
        log::info("HTTPFilterResponse: connect to ", host, ":", port, " refused: ", error->localizedDescription());
        drop(upstream, false);
        return false;
    }
    return true;
}

void HTTPFilterResponse::socketDidConnectToHost(AsyncSocket& socket, const std::string& host, std::uint16_t port) {
    KAVLO_ASSERT_ON(responseQueue_);
    (void)host, (void)port;
    Upstream* u = upstreamFor(socket);
    if (!u) return;
    u->connected = true;
    if (phase_ == Phase::kTunnel && u == &direct_) {
        flushHeldTunnelData();
        tunnelRead();
        return;
    }
    if (u->tls) {
        auto settings = TlsSettings::makeClient(u->peerName, context_ ? context_->caFile() : std::string());
        settings->setHandshakeTimeout(kWriteTimeout);
        socket.startTLS(settings);
    }
    if (u == &active() && phase_ == Phase::kSending) sendRequest();
}

void HTTPFilterResponse::writeTo(Upstream& upstream, Data data, double timeout, long tag, Task written) {
    upstream.writes.push_back(std::move(written));
    upstream.socket->writeData(std::move(data), timeout, tag);
}

void HTTPFilterResponse::sendRequest() {
    Upstream& u = active();
    if (!u.socket || !u.connected) return;
    const HTTPMessage& message = directAccessActive_ || !proxifiedRequest_ ? originalRequest_ : *proxifiedRequest_;
    writeTo(u, message.messageData(), kWriteTimeout, kTagRequestHeader);
    for (const Data& block : requestData_) writeTo(u, block, kWriteTimeout, kTagRequestBody);
    // While forwarding the body stays held: an access redirect sends it again.
    if (directAccessActive_) requestData_.clear();
    requestSent_ = true;
    phase_ = Phase::kSending;
    response_.reset();
    filterReusable_ = false;
    replyKeepsConnection_ = false;
    readReplyHeader(kFirstReplyLineTimeout);
}

void HTTPFilterResponse::readReplyHeader(double timeout) {
    active().socket->readDataToData(kHeaderEnd, timeout, maxHeaderBytes(context_->headerLimits()), kTagReplyHeader);
}

void HTTPFilterResponse::appendRequestData(const Data& bytes) { appendRequestDataWithCompletion(bytes, nullptr); }

void HTTPFilterResponse::appendRequestDataWithCompletion(const Data& bytes, Task written) {
    auto done = [&written] {
        if (written) written();
    };
    switch (phase_) {
        case Phase::kIdle:
        case Phase::kAnswered:
        case Phase::kClosed: done(); return;
        case Phase::kTunnel:
            if (direct_.socket && direct_.connected) {
                writeTo(direct_, bytes, -1, kTagTunnelWrite, std::move(written));
            } else {
                // Held with its completion: the client is not read further until the tunnel is up.
                heldTunnelData_.emplace_back(bytes, std::move(written));
            }
            return;
        case Phase::kDeciding:
        case Phase::kSending:
        case Phase::kBody: break;
    }
    Upstream& u = active();
    if (requestSent_ && u.socket && u.connected) {
        if (!directAccessActive_) {
            if (requestDataSize_ <= kMaxHeldRequestData) {
                requestData_.push_back(bytes);
            } else if (!requestDataCut_) {
                requestData_.clear();
                requestDataCut_ = true;
            }
            requestDataSize_ += bytes.size();
        }
        writeTo(u, bytes, -1, kTagRequestBody, std::move(written));
        return;
    }
    if (requestDataSize_ <= kMaxHeldRequestData) {
        requestData_.push_back(bytes);
        requestDataSize_ += bytes.size();
        done();
        return;
    }
    log::info("HTTPFilterResponse: more than 2 MiB of request body before the upstream connection was up");
    sendError(ErrorPages::kRequestBodyTooLarge);
    drop(filter_, true);
    drop(direct_, true);
    closeClient();
    done();
}

void HTTPFilterResponse::flushHeldTunnelData() {
    for (Data& block : requestData_) writeTo(direct_, std::move(block), -1, kTagTunnelWrite);
    requestData_.clear();
    for (auto& [block, written] : heldTunnelData_)
        writeTo(direct_, std::move(block), -1, kTagTunnelWrite, std::move(written));
    heldTunnelData_.clear();
}

void HTTPFilterResponse::sendError(std::int32_t code) {
    phase_ = Phase::kAnswered;
    if (!context_ || !context_->errorPages()) {
        closeClient();
        return;
    }
    context_->errorPages()->sendErrorWithCode(code, *this);
}

// ---- The reply ---------------------------------------------------------------------------------

void HTTPFilterResponse::socketDidReadData(AsyncSocket& socket, Data data, long tag) {
    KAVLO_ASSERT_ON(responseQueue_);
    Upstream* u = upstreamFor(socket);
    if (!u) return;
    if (tag == kTagTunnelRead) {
        if (phase_ != Phase::kTunnel) return;
        const std::uint64_t generation = generation_;
        sendBodyData(std::move(data), [weak = weakSelf(), generation] {
            auto s = weak.lock();
            if (s && s->generation_ == generation) s->tunnelRead();
        });
        return;
    }
    lastResponseTime_ = now();
    if (u != &active()) return;
    if (tag == kTagReplyHeader) {
        if (phase_ == Phase::kSending) incomingHeaderData(data);
    } else if (phase_ == Phase::kBody) {
        incomingBodyData(std::move(data));
    }
}

void HTTPFilterResponse::incomingHeaderData(const Data& block) {
    if (!response_) response_ = HTTPMessage::initEmptyResponse(context_->headerLimits());
    // Line by line, so each refusal names the line it was for, as when lines came one by one.
    const std::size_t maxLine = context_->headerLimits().maxLineLength;
    std::string_view rest(reinterpret_cast<const char*>(block.data()), block.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
        rest.remove_prefix(line.size());
        if (line.size() > maxLine) {
            log::info("HTTPFilterResponse: upstream reply header line past ", maxLine, " bytes");
            failReply(ErrorPages::kInvalidResponseHeader);
            return;
        }
        if (!response_->appendData(line)) {
            log::info("HTTPFilterResponse: upstream reply header refused: ", response_->failureReason());
            failReply(isContentLengthLine(line) ? ErrorPages::kInvalidContentLength
                                                : ErrorPages::kInvalidResponseHeader);
            return;
        }
        if (response_->isHeaderComplete()) break;
    }
    if (!response_->isHeaderComplete()) {
        readReplyHeader(kReplyLineTimeout);
        return;
    }
    headerComplete();
}

void HTTPFilterResponse::headerComplete() {
    HTTPMessage& reply = *response_;
    const std::string address = absoluteAddress(originalRequest_);
    // The field listings are built only for a log that shows them.
    const bool verbose = log::enabled(log::kVerbose);
    if (verbose) {
        log::verbose(">>>>>>>>>>> Request URL from ", originalRequest_.processName().value_or("(null)"), " (",
                     reply.statusCode(), "): ", address, "\n", fieldsText(originalRequest_));
    }
    // Every reply, the filter server's and a site's alike: no route around the redirected ports.
    FilterServerProtocol::rewriteResponseHeader(reply);
    if (verbose) log::verbose("      !!!!! Response: ", fieldsText(reply));

    if (!directAccessActive_) {
        if (FilterServerProtocol::isInvalidSessionResponse(reply) && context_->session()) {
            context_->session()->renewSession();
        }
        if (FilterServerProtocol::isDirectAccessResponse(reply, address)) {
            if (context_->directAccessCache()) context_->directAccessCache()->cacheRequest(originalRequest_, reply);
            switchToDirectAccess();
            return;
        }
        if (FilterServerProtocol::isWebSocketFilterResponse(reply)) {
            switchToDirectAccess();
            return;
        }
    }
    relayReply();
}

void HTTPFilterResponse::switchToDirectAccess() {
    // Whatever body the signalling reply may carry would be read as the next reply: the filter
    // connection goes, and the next forwarded request opens a new one.
    drop(filter_, true);
    if (requestDataCut_) {
        log::info("HTTPFilterResponse: the request body was not held in full; it cannot be sent again");
        sendError(ErrorPages::kRequestBodyTooLarge);
        drop(direct_, true);
        closeClient();
        return;
    }
    startDirectAccessConnection();
}

void HTTPFilterResponse::relayReply() {
    HTTPMessage& reply = *response_;
    const int status = reply.statusCode();
    if (status >= 100 && status < 200 && status != 101) {
        // An interim reply (100 Continue, 103 Early Hints): the final one follows on this
        // connection. Passed on, the client connection would take it for the whole reply.
        response_.reset();
        readReplyHeader(kFirstReplyLineTimeout);
        return;
    }
    framing_ = HTTPBodyFraming::forResponse(reply, originalRequest_.method(),
                                            HTTPBodyFraming::Limits::fromHeaderLimits(context_->headerLimits(), false));
    if (framing_.kind() == HTTPBodyFraming::Kind::kInvalid) {
        log::info("HTTPFilterResponse: upstream reply framing refused: ", framing_.failureReason());
        failReply(reply.headerField("Content-Length") ? ErrorPages::kInvalidContentLength
                                                      : ErrorPages::kInvalidResponseHeader);
        return;
    }
    phase_ = Phase::kBody;
    replyKeepsConnection_ = keepsConnection(reply) && framing_.kind() != HTTPBodyFraming::Kind::kToClose;
    sendHeaderData(FilterServerProtocol::decodeCookieKeysFromMessageData(reply.messageData()), status);
    if (framing_.kind() == HTTPBodyFraming::Kind::kNone || framing_.isComplete()) {
        replyComplete();
        return;
    }
    readNextBody();
}

void HTTPFilterResponse::readNextBody() {
    Upstream& u = active();
    if (phase_ != Phase::kBody || !u.socket) return;
    const auto next = framing_.nextRead(kReadSlice);
    using Type = HTTPBodyFraming::Read::Type;
    switch (next.type) {
        case Type::kDone: replyComplete(); break;
        case Type::kLine: u.socket->readDataToData(kCRLF, -1, next.amount, kTagReplyLine); break;
        case Type::kBytes: u.socket->readDataToLength(next.amount, -1, kTagReplyBytes); break;
        case Type::kAny: u.socket->readDataWithTimeout(-1, kTagReplyToClose, kReadSlice); break;
    }
}

void HTTPFilterResponse::incomingBodyData(Data data) {
    const std::size_t used =
        framing_.consume(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (framing_.hasFailed()) {
        log::info("HTTPFilterResponse: upstream reply body refused: ", framing_.failureReason());
        Upstream& u = active();
        drop(u, true);
        drop(&u == &filter_ ? direct_ : filter_, true);
        closeClient();
        return;
    }
    // Only what belongs to this reply goes on; anything past it is not relayed.
    if (used < data.size()) {
        data.resize(used);
        replyKeepsConnection_ = false;
    }
    if (framing_.isComplete()) {
        if (!data.empty()) sendBodyData(std::move(data), nullptr);
        replyComplete();
        return;
    }
    const std::uint64_t generation = generation_;
    sendBodyData(std::move(data), [weak = weakSelf(), generation] {
        auto s = weak.lock();
        if (s && s->generation_ == generation) s->readNextBody();
    });
}

void HTTPFilterResponse::replyComplete() {
    // Only a connection whose request and reply both ended exactly may serve another client.
    filterReusable_ = !directAccessActive_ && replyKeepsConnection_ && filter_.socket && filter_.connected &&
                      filter_.writes.empty() && hasNoBody(originalRequest_);
    phase_ = Phase::kIdle;
    response_.reset();
    // A client that closes after this reply sends no further request: its filter connection
    // is free for the next client now, not only once this one's connection has ended.
    if (filterReusable_ && clientCloses(originalRequest_)) returnFilterConnection();
    sendFinished();
}

void HTTPFilterResponse::tunnelRead() {
    if (phase_ != Phase::kTunnel || !direct_.socket) return;
    // Both ends plain: the client connection relays the two sockets by themselves.
    if (!tunnelRelayed_ && sendRelayTunnelWithSocket(direct_.socket)) tunnelRelayed_ = true;
    if (tunnelRelayed_) return;
    direct_.socket->readDataWithTimeout(-1, kTagTunnelRead, kReadSlice);
}

// ---- Writes and socket ends --------------------------------------------------------------------

void HTTPFilterResponse::socketDidWriteDataWithTag(AsyncSocket& socket, long tag) {
    KAVLO_ASSERT_ON(responseQueue_);
    (void)tag;
    Upstream* u = upstreamFor(socket);
    if (!u || u->writes.empty()) return;
    Task written = std::move(u->writes.front());
    u->writes.pop_front();
    if (written) written();
}

HTTPFilterResponse::Upstream* HTTPFilterResponse::upstreamFor(const AsyncSocket& socket) {
    if (filter_.socket.get() == &socket) return &filter_;
    if (direct_.socket.get() == &socket) return &direct_;
    return nullptr;
}

void HTTPFilterResponse::drop(Upstream& upstream, bool disconnect) {
    if (!upstream.socket) return;
    AsyncSocketPtr socket = std::move(upstream.socket);
    socket->setDelegate(nullptr, nullptr);
    if (disconnect) socket->disconnect();
    upstream.socket.reset();
    upstream.connected = false;
    upstream.pooled = false;
    upstream.target.clear();
    std::deque<Task> writes;
    writes.swap(upstream.writes);
    if (&upstream == &filter_) proxifiedRequest_.reset();
    for (Task& written : writes) {
        if (written) written();
    }
}

void HTTPFilterResponse::socketDidDisconnect(AsyncSocket& socket, const OptError& error) {
    KAVLO_ASSERT_ON(responseQueue_);
    Upstream* u = upstreamFor(socket);
    if (!u) return;
    const bool wasActive = u == &active();
    const bool requestInFlight = inFlight();
    if (error) log::debug("HTTPFilterResponse: upstream connection ended: ", error->localizedDescription());
    if (u == &filter_ && u->pooled && wasActive && phase_ == Phase::kSending && requestSent_ && !response_ &&
        !requestDataCut_ && !(error && error->code == urlerror::kDataLengthExceedsMaximum)) {
        // A kept connection the server closed before any of the reply: once more on a new one.
        log::debug("HTTPFilterResponse: a kept filter connection was closed; sending on a new one");
        std::optional<HTTPMessage> proxified = std::move(proxifiedRequest_);
        drop(filter_, false);
        proxifiedRequest_ = std::move(proxified);
        requestSent_ = false;
        noPoolForNextFilterConnection_ = true;
        startFilterConnection();
        return;
    }

    if (wasActive && phase_ == Phase::kBody && framing_.kind() == HTTPBodyFraming::Kind::kToClose) {
        framing_.peerClosed();
        if (framing_.isComplete()) replyComplete();
    } else if (wasActive && phase_ == Phase::kSending && requestSent_ && error &&
               error->code == urlerror::kDataLengthExceedsMaximum) {
        // A reply header line past the limit: nothing of the reply went out yet.
        sendError(ErrorPages::kInvalidResponseHeader);
    }
    drop(*u, false);
    if (wasActive && requestInFlight) {
        // The end of the active upstream connection ends the client's after its pending writes.
        drop(u == &filter_ ? direct_ : filter_, true);
        closeClient();
    }
    // An idle upstream connection (between requests) or the inactive one only goes: the next
    // request that needs it opens it again.
}

void HTTPFilterResponse::failReply(std::int32_t code) {
    sendError(code);
    drop(filter_, true);
    drop(direct_, true);
    closeClient();
}

void HTTPFilterResponse::closeClient() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    sendConnectionShouldClose();
}

}  // namespace kavlo
