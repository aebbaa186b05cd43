#include "client/UIConnection.h"

#include <charconv>
#include <utility>

#include "client/UIErrors.h"
#include "client/UIReplyValues.h"
#include "common/URL.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/peer/PeerLookup.h"
#include "platform/value/PropertyList.h"

namespace kavlo::ui {

namespace {

const Data kCRLF = {'\r', '\n'};

// The whole text as an unsigned decimal number, none otherwise.
std::optional<std::uint64_t> unsignedDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

UIConnectionOptions UIConnectionOptions::fromDeployment(const Deployment& deployment) {
    UIConnectionOptions options;
    options.hashPlaceholder = deployment.secret(kUIHashPlaceholderSetting);
    return options;
}

UIConnection::UIConnection(std::string host, std::int64_t port, std::weak_ptr<UIConnectionDelegate> delegate,
                           ExecutorPtr delegateQueue, Options options)
    : server_(std::move(host)), serverPort_(port), delegate_(std::move(delegate)), options_(std::move(options)) {
    if (!options_.commands) options_.commands = &UICommandTable::kavloForMac();
    if (!options_.mainQueue) options_.mainQueue = MainQueue::shared();
    if (!options_.clock) options_.clock = Clock::system();
    uiConnectionQueue_ = DispatchQueue::create("UIConnectionQueue");
    uiDelegateQueue_ = delegateQueue ? std::move(delegateQueue) : options_.mainQueue;
}

std::shared_ptr<UIConnection> UIConnection::initWithHostName(std::string host, std::int64_t port,
                                                             std::weak_ptr<UIConnectionDelegate> delegate,
                                                             ExecutorPtr delegateQueue, Options options) {
    std::shared_ptr<UIConnection> connection(
        new UIConnection(std::move(host), port, std::move(delegate), std::move(delegateQueue), std::move(options)));
    connection->socket_ =
        AsyncSocket::create(nullptr, nullptr, connection->options_.ioContext, connection->options_.clock);
    connection->socket_->setDelegate(std::weak_ptr<AsyncSocketDelegate>(connection), connection->uiConnectionQueue_);
    connection->uiConnectionQueue_->post([connection] { connection->startConnection(); });
    return connection;
}

UIConnection::~UIConnection() {
    if (keepAliveTimer_) keepAliveTimer_->cancel();
    if (socket_) {
        socket_->setDelegate(nullptr, nullptr);
        socket_->disconnect();
    }
    // An owner that lets go of an open connection still gets one answer per command.
    for (auto& context : reqests_) {
        if (context->completionHandler)
            complete(std::move(context->completionHandler), std::nullopt, uiError(uierror::kConnectionClosed));
    }
}

std::int64_t UIConnection::hashCount() const {
    MutexLock lock(stateMutex_);
    return hashCount_;
}

std::optional<std::string> UIConnection::loginToken() const {
    MutexLock lock(stateMutex_);
    return loginToken_;
}

bool UIConnection::isClosed() const {
    MutexLock lock(stateMutex_);
    return closedForGood_;
}

void UIConnection::complete(UICompletion completion, std::optional<Dictionary> response, OptError error) const {
    if (!completion) return;
    options_.mainQueue->post(
        [completion = std::move(completion), response = std::move(response), error = std::move(error)]() mutable {
            completion(std::move(response), std::move(error));
        });
}

// --- Requests ----------------------------------------------------------------------------------

std::optional<std::string> UIConnection::computeHashForURL(const URL& url) const {
    (void)url;
    return options_.hashPlaceholder;
}

std::optional<HTTPMessage> UIConnection::requestWithUICommand(int command,
                                                              const std::optional<Dictionary>& params) const {
    const UICommandSpec* spec = options_.commands->command(command);
    if (!spec) return std::nullopt;
    const auto url = URL::parse("http://" + server_ + ":" + std::to_string(serverPort_) + "/" + spec->name);
    if (!url) return std::nullopt;
    HTTPMessage request = HTTPMessage::initRequestWithMethod("GET", *url, kHTTPVersion1_1);
    if (!request.isValid()) return std::nullopt;
    Dictionary parameters = params ? *params : Dictionary{};
    if (spec->hash) {
        auto hash = computeHashForURL(*url);
        if (!hash) return std::nullopt;
        parameters["hash"] = Value(std::move(*hash));
    }
    if (spec->tokenAdded) {
        if (auto token = loginToken()) parameters["user"] = Value(Dictionary{{"token", Value(std::move(*token))}});
    }
    if (!parameters.empty()) {
        const std::string body = PropertyList::toXML(Value(Dictionary{{"request", Value(std::move(parameters))}}));
        request.setHeaderField("Content-Length", std::to_string(body.size()));
        request.setBody(toData(body));
    }
    request.setHeaderField("Accept", "text/xml");
    return request;
}

// --- Opening -----------------------------------------------------------------------------------

void UIConnection::startConnection() {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    OptError error;
    if (serverPort_ <= 0 || serverPort_ > 65535) {
        error = Error::make(kURLErrorDomain, urlerror::kBadURL, "The port is out of range.");
    } else {
        error = socket_->connectToHost(server_, static_cast<std::uint16_t>(serverPort_), kTimeout);
    }
    if (error) {
        log::error("Could not connect to server:", server_, " at port ", serverPort_,
                   "\nFailed with error:", error->localizedDescription());
        disconnectAndCleanup();
        return;
    }
    auto initialize = std::make_shared<UIConnectionContext>();
    initialize->command = UICommandTable::kInitializeIndex;
    if (auto request = requestWithUICommand(initialize->command, std::nullopt)) {
        initialize->commandRequest = std::move(*request);
        reqests_.push_back(std::move(initialize));
    }
    commandInProgress_ = true;
}

bool UIConnection::servedByExpectedOwner() const {
    if (!options_.expectedServiceOwner) return true;
    const auto peer = TcpEndpoint::parse(socket_->connectedHost(), socket_->connectedPort());
    const auto local = TcpEndpoint::parse(socket_->localHost(), socket_->localPort());
    if (!peer || !local) return false;
    // The service's accepted socket carries the owner of its listening socket.
    const auto owner = PeerLookup().socketOwner(*peer, *local);
    if (!owner) {
        log::error("The control port at ", peer->toString(), " is not a local socket; nothing is sent");
        return false;
    }
    if (owner->uid != *options_.expectedServiceOwner) {
        log::error("The control port at ", peer->toString(), " is served by uid ", owner->uid, ", not by uid ",
                   *options_.expectedServiceOwner, "; nothing is sent");
        return false;
    }
    return true;
}

void UIConnection::socketDidConnectToHost(AsyncSocket&, const std::string&, std::uint16_t) {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    if (closed_) return;
    if (!servedByExpectedOwner()) {
        disconnectAndCleanup(uierror::kNotConnected);
        return;
    }
    commandInProgress_ = false;
    scheduleKeepAliveCommand();
    dequeueNextCommand();
}

// --- Queuing and sending -----------------------------------------------------------------------

void UIConnection::sendCommand(int command, std::optional<Dictionary> params, UICompletion completion) {
    uiConnectionQueue_->post(
        [self = shared_from_this(), command, params = std::move(params), completion = std::move(completion)]() mutable {
            self->queueCommand(command, std::move(params), std::move(completion));
        });
}

void UIConnection::queueCommand(int command, std::optional<Dictionary> params, UICompletion completion) {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    OptError refusal;
    // A connection that has ended takes nothing more, whatever it was doing.
    if (closed_) {
        refusal = uiError(uierror::kNotConnected);
    } else if (!commandInProgress_) {
        const UICommandSpec* spec = options_.commands->command(command);
        if (!socket_ || !socket_->isConnected()) {
            refusal = uiError(uierror::kNotConnected);
        } else if (hashCount() < 0) {
            refusal = uiError(uierror::kNoInitializeCode);
        } else if (spec && spec->tokenRequired && !loginToken()) {
            refusal = uiError(uierror::kNoLoginToken);
        }
    }
    std::optional<HTTPMessage> request;
    if (!refusal) {
        request = requestWithUICommand(command, params);
        if (!request) refusal = uiError(uierror::kRequestNotBuilt);
    }
    if (refusal) {
        complete(std::move(completion), std::nullopt, std::move(refusal));
        return;
    }
    auto context = std::make_shared<UIConnectionContext>();
    context->command = command;
    context->commandRequest = std::move(*request);
    context->completionHandler = std::move(completion);
    reqests_.push_back(std::move(context));
    dequeueNextCommand();
}

void UIConnection::dequeueNextCommand() {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    if (commandInProgress_ || reqests_.empty() || !socket_ || !socket_->isConnected()) return;
    commandInProgress_ = true;
    responseDataSize_ = 0;
    responseDataRead_ = 0;
    responseHeaderRead_ = 0;
    responseData_.reset();
    responseHeader_.reset();
    socket_->writeData(reqests_.front()->commandRequest.messageData(), kTimeout, kWriteTag);
}

void UIConnection::socketDidWriteDataWithTag(AsyncSocket&, long tag) {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    if (closed_ || tag != kWriteTag) return;
    socket_->readDataToData(kCRLF, kTimeout, kMaxHeader, kHeaderTag);
}

void UIConnection::socketDidReadData(AsyncSocket&, Data data, long tag) {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    if (closed_) return;
    if (tag == kHeaderTag) {
        incomingHeaderData(data);
    } else {
        incomingBodyData(data);
    }
}

// --- Reading the reply -------------------------------------------------------------------------

void UIConnection::incomingHeaderData(const Data& data) {
    if (!responseHeader_) responseHeader_ = HTTPMessage::initEmptyResponse();
    responseHeaderRead_ += data.size();
    // A header line that is not HTTP cannot become a reply: no reason to wait for more.
    if (!responseHeader_->appendData(data)) {
        disconnectAndCleanup();
        return;
    }
    if (responseHeader_->isHeaderComplete()) {
        const auto field = responseHeader_->headerField("Content-Length");
        const auto length = field ? unsignedDecimal(*field) : std::nullopt;
        if (!length || *length > kMaxBody) {
            disconnectAndCleanup();
            return;
        }
        responseDataSize_ = *length;
        // Nothing to read: the reply is complete (and, without a body, unreadable).
        if (responseDataSize_ == 0) {
            handleReply();
            return;
        }
        socket_->readDataToLength(static_cast<std::size_t>(responseDataSize_), kTimeout, kBodyTag);
        return;
    }
    if (responseHeaderRead_ < kMaxHeader) {
        socket_->readDataToData(kCRLF, kTimeout, kMaxHeader - responseHeaderRead_, kHeaderTag);
        return;
    }
    disconnectAndCleanup();
}

void UIConnection::incomingBodyData(const Data& data) {
    if (!responseData_) responseData_.emplace();
    responseData_->insert(responseData_->end(), data.begin(), data.end());
    responseDataRead_ += data.size();
    if (responseDataRead_ < responseDataSize_) {
        socket_->readDataToLength(static_cast<std::size_t>(responseDataSize_ - responseDataRead_), kTimeout, kBodyTag);
        return;
    }
    handleReply();
}

void UIConnection::handleReply() {
    commandInProgress_ = false;
    if (reqests_.empty()) {
        dequeueNextCommand();
        return;
    }
    std::optional<Dictionary> response;
    if (responseData_) {
        PropertyListLimits limits;
        limits.maxBytes = kMaxBody;
        const std::string_view body(reinterpret_cast<const char*>(responseData_->data()), responseData_->size());
        const PlistResult parsed = PropertyList::parse(body, limits);
        if (parsed) {
            if (const Dictionary* r = parsed.value.dictionaryFor("response")) response = *r;
        }
    }
    const std::shared_ptr<UIConnectionContext> context = reqests_.front();

    if (context->command == UICommandTable::kInitializeIndex) {
        const Dictionary* hash = response ? dictionaryMember(*response, "hash") : nullptr;
        // Without a readable code the count stays as it was: on a new connection the commands
        // given once it is idle are refused (code 3).
        if (const auto code = hash ? decimalInteger(member(*hash, "code")) : std::nullopt) {
            MutexLock lock(stateMutex_);
            hashCount_ = *code;
        } else {
            log::warn("UIConnection: the initialize reply carries no code");
        }
        // The connection's own "initialize" has no completion; a caller's gets the reply.
        complete(std::move(context->completionHandler), std::move(response), std::nullopt);
        reqests_.pop_front();
        dequeueNextCommand();
        return;
    }

    OptError error;
    const Dictionary* replyError = response ? dictionaryMember(*response, "error") : nullptr;
    if (replyError) {
        const auto code = decimalInteger(member(*replyError, "code"));
        if (code && *code == 201 && context->attemptCount == 0) {
            context->attemptCount = 1;
            auto initialize = std::make_shared<UIConnectionContext>();
            initialize->command = UICommandTable::kInitializeIndex;
            if (auto request = requestWithUICommand(initialize->command, std::nullopt)) {
                initialize->commandRequest = std::move(*request);
                reqests_.push_front(std::move(initialize));
            }
            dequeueNextCommand();
            return;
        }
        const auto domain = stringMember(*replyError, "domain");
        const auto message = stringMember(*replyError, "message");
        error = Error::make(options_.commands->errorDomainFromReply() && domain ? *domain : kUIErrorDomain,
                            code ? *code : uierror::kUnreadableErrorCode, message ? *message : "Unknown");
    } else if (response) {
        const UICommandSpec* spec = options_.commands->command(context->command);
        if (spec && spec->tokenTaken) {
            const Dictionary* user = dictionaryMember(*response, "user");
            const auto token = user ? stringMember(*user, "token") : std::nullopt;
            if (token) {
                MutexLock lock(stateMutex_);
                loginToken_ = *token;
            }
        }
    } else {
        error = uiError(uierror::kUnreadableReply);
    }
    complete(std::move(context->completionHandler), std::move(response), std::move(error));
    reqests_.pop_front();
    dequeueNextCommand();
}

// --- Keep-alive --------------------------------------------------------------------------------

void UIConnection::scheduleKeepAliveCommand() {
    if (keepAliveTimer_) return;
    keepAliveTimer_ = std::make_unique<DispatchTimer>(options_.clock, uiConnectionQueue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->keepAliveFired();
    });
    keepAliveTimer_->scheduleRepeating(kKeepAliveInterval, 1, DispatchTimer::TimeBase::Wall);
}

void UIConnection::keepAliveFired() {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    if (closed_) return;
    auto request = requestWithUICommand(options_.commands->keepAliveCommand(), std::nullopt);
    if (!request) return;
    auto context = std::make_shared<UIConnectionContext>();
    context->command = options_.commands->keepAliveCommand();
    context->commandRequest = std::move(*request);
    reqests_.push_back(std::move(context));
    dequeueNextCommand();
}

// --- Ending ------------------------------------------------------------------------------------

void UIConnection::socketDidDisconnect(AsyncSocket&, const OptError&) { disconnectAndCleanup(); }

void UIConnection::disconnectAndCleanup(std::int64_t code) {
    KAVLO_ASSERT_ON(uiConnectionQueue_);
    if (closed_) return;
    closed_ = true;
    commandInProgress_ = false;
    {
        MutexLock lock(stateMutex_);
        closedForGood_ = true;
    }
    // A closed connection queues nothing more.
    if (keepAliveTimer_) keepAliveTimer_->cancel();
    if (socket_) {
        socket_->setDelegate(nullptr, nullptr);
        socket_->disconnect();
        socket_.reset();
    }
    std::deque<std::shared_ptr<UIConnectionContext>> old;
    old.swap(reqests_);
    for (auto& context : old) {
        complete(std::move(context->completionHandler), std::nullopt, uiError(code));
    }
    uiDelegateQueue_->post([delegate = delegate_, self = shared_from_this()] {
        if (auto d = delegate.lock()) d->didCloseUIConnection(self);
    });
}

}  // namespace kavlo::ui
