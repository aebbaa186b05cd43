#include "service/KavloService/Host/HTTPUIResponse.h"

#include <atomic>
#include <limits>
#include <utility>

#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Host/UICommandText.h"

namespace kavlo {

namespace {

constexpr int kInitializeIndex = 0;

bool isLocalHost(std::string_view host) {
    return ascii::iequals(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// The body length the way the connection reads it (strtoull in base 10): leading white space,
// then digits up to the first other character. None without a digit or on overflow.
std::optional<std::uint64_t> contentLengthFromText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && ascii::isSpace(text[i])) ++i;
    std::uint64_t value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        digits = true;
    }
    if (!digits) return std::nullopt;
    return value;
}

Data toBytes(const std::string& text) { return Data(text.begin(), text.end()); }

// The state behind one command's completion: it answers once, and a completion that is dropped
// without being called still answers (with 204), so a client never waits for ever.
struct CompletionState {
    ExecutorPtr queue;
    std::uint64_t sequence = 0;
    int command = -1;
    std::atomic<bool> called{false};
    std::function<void(std::uint64_t, int, std::optional<Dictionary>, OptError)> deliver;

    void answer(std::optional<Dictionary> reply, OptError error) {
        if (called.exchange(true)) {
            log::warn("UIResponse: a command answered twice; the second answer is dropped");
            return;
        }
        queue->post([deliver = deliver, seq = sequence, cmd = command, reply = std::move(reply),
                     error = std::move(error)]() mutable { deliver(seq, cmd, std::move(reply), std::move(error)); });
    }

    ~CompletionState() {
        if (called.load()) return;
        log::warn("UIResponse: command ", command, " ended without an answer");
        answer(std::nullopt, KavloErrors::standardError(kavloerror::kCommandNotAvailable));
    }
};

}  // namespace

HTTPUIResponse::HTTPUIResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr responseQueue,
                               HTTPUIResponseContextPtr responseContext)
    : HTTPResponse(request, delegate, responseQueue, responseContext),
      uiResponseQueue_(responseQueue ? std::move(responseQueue) : DispatchQueue::create("UIResponseQueue")),
      // Without a control context every component counts as absent.
      context_(responseContext ? std::move(responseContext) : std::make_shared<HTTPUIResponseContext>()),
      commandSet_(context_->commandSet() ? context_->commandSet() : newerCommandSet()),
      currentRequest_(request) {
    setDelegate(std::move(delegate));
}

HTTPUIResponse::~HTTPUIResponse() = default;

std::weak_ptr<HTTPUIResponse> HTTPUIResponse::weakSelf() {
    return std::static_pointer_cast<HTTPUIResponse>(shared_from_this());
}

void HTTPUIResponse::start() {
    if (!currentRequest_.isValid()) return;
    uiResponseQueue_->post([weak = weakSelf()] {
        if (auto self = weak.lock()) self->startResponse();
    });
}

void HTTPUIResponse::resetWithNewRequest(const HTTPMessage& request) {
    uiResponseQueue_->post([weak = weakSelf(), request] {
        if (auto self = weak.lock()) self->takeNewRequest(request);
    });
}

void HTTPUIResponse::appendRequestData(const Data& bytes) {
    uiResponseQueue_->post([weak = weakSelf(), bytes] {
        if (auto self = weak.lock()) self->takeRequestData(bytes);
    });
}

void HTTPUIResponse::cleanup() {
    uiResponseQueue_->post([weak = weakSelf()] {
        if (auto self = weak.lock()) self->closed_ = true;
    });
}

// --- Requests --------------------------------------------------------------------------------

void HTTPUIResponse::startResponse() {
    KAVLO_ASSERT_ON(uiResponseQueue_);
    ++requestSequence_;
    if (closed_) return;
    if (isRequestFromOutside(currentRequest_)) {
        refuseAndClose("it may come from a web page");
        return;
    }
    // A connection always begins with "initialize"; its body, if any, is not read.
    if (commandForCurrentRequest() != kInitializeIndex) {
        refuseAndClose("the connection did not begin with initialize");
        return;
    }
    executeRequestAndSendResponse();
}

void HTTPUIResponse::takeNewRequest(const HTTPMessage& request) {
    KAVLO_ASSERT_ON(uiResponseQueue_);
    currentRequest_ = request;
    requestData_.reset();
    requestDataSize_ = 0;
    ++hashCounter_;
    ++requestSequence_;
    awaitingReply_ = false;
    if (closed_) return;
    if (isRequestFromOutside(currentRequest_)) {
        refuseAndClose("it may come from a web page");
        return;
    }
    const auto lengthField = currentRequest_.headerField("Content-Length");
    if (!lengthField) {
        executeRequestAndSendResponse();
        return;
    }
    const auto length = contentLengthFromText(*lengthField);
    if (!length) {
        // The connection refuses the same framing and logs it with the user: no second line.
        closeConnection();
        return;
    }
    // Refused before a byte is kept: the body would be parsed whole.
    if (*length > context_->maxRequestBody()) {
        refuseAndClose("a body of " + std::to_string(*length) + " bytes is over the limit");
        return;
    }
    requestDataSize_ = *length;
    if (requestDataSize_ == 0) executeRequestAndSendResponse();
}

void HTTPUIResponse::takeRequestData(const Data& bytes) {
    KAVLO_ASSERT_ON(uiResponseQueue_);
    // Bytes nobody asked for (a first request's body, chunk framing, surplus) are dropped.
    if (closed_ || requestDataSize_ == 0 || bytes.empty()) return;
    if (!requestData_) requestData_.emplace();
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(requestDataSize_, static_cast<std::uint64_t>(bytes.size())));
    requestData_->insert(requestData_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    requestDataSize_ -= take;
    if (requestDataSize_ == 0) executeRequestAndSendResponse();
}

int HTTPUIResponse::commandForCurrentRequest() const {
    const Command* command = commandSet_->commandForName(commandNameForRequest(currentRequest_));
    return command ? command->index : -1;
}

void HTTPUIResponse::executeRequestAndSendResponse() {
    KAVLO_ASSERT_ON(uiResponseQueue_);
    const int index = commandForCurrentRequest();
    const Command* command = commandByIndex(index);
    if (!command) {
        // The name is the client's text: not repeated in the log.
        refuseAndClose("no such command");
        return;
    }
    awaitingReply_ = true;
    if (!command->needsBody) {
        command->handler(*this, nullptr, makeCompletion(index));
        return;
    }
    if (!requestData_) {
        // A chunked body is not read: it counts as none.
        refuseAndClose("\"" + command->name + "\" without a body (a Content-Length is required)");
        return;
    }
    PropertyListLimits limits;
    limits.maxBytes = context_->maxRequestBody();
    const std::string_view body(reinterpret_cast<const char*>(requestData_->data()), requestData_->size());
    const PlistResult parsed = PropertyList::parse(body, limits);
    const Dictionary* params = parsed ? parsed.value.dictionaryFor("request") : nullptr;
    if (!params) {
        awaitingReply_ = false;
        logRefusal("\"" + command->name + "\" with a body that is no request dictionary");
        sendResponseForError(interfaceError(kMalformedRequest));
        return;
    }
    if (!validateHashForParams(*params)) return;
    if (command->needsToken && !validateLoginTokenForParams(*params)) {
        awaitingReply_ = false;
        logRefusal("\"" + command->name + "\" without this connection's login token");
        sendResponseForError(interfaceError(kTokenRefused));
        return;
    }
    // The handler may keep params beyond this call only by copying them.
    const Dictionary paramsCopy = *params;
    command->handler(*this, &paramsCopy, makeCompletion(index));
}

bool HTTPUIResponse::validateHashForParams(const Dictionary& params) {
    // The applications' request-integrity field has no defined scheme: it stays optional and
    // unchecked, so that every request of theirs is accepted.
    (void)params;
    return true;
}

bool HTTPUIResponse::validateLoginTokenForParams(const Dictionary& params) {
    auto user = context_->user();
    if (!user || !user->isValidUser()) return false;
    auto userEntry = params.find("user");
    if (userEntry == params.end()) return false;
    const std::string* token = userEntry->second.stringFor("token");
    if (!token || trimSpacesAndTabs(*token).empty()) return false;
    const auto held = loginToken();
    if (!held) return false;
    // The held token is compared untrimmed and in constant time.
    return crypto::constantTimeEquals(*held, *token);
}

HTTPUIResponse::Completion HTTPUIResponse::makeCompletion(int commandIndex) {
    auto state = std::make_shared<CompletionState>();
    state->queue = uiResponseQueue_;
    state->sequence = requestSequence_;
    state->command = commandIndex;
    state->deliver = [weak = weakSelf()](std::uint64_t sequence, int command, std::optional<Dictionary> reply,
                                         OptError error) {
        if (auto self = weak.lock()) self->complete(sequence, command, std::move(reply), std::move(error));
    };
    return
        [state](std::optional<Dictionary> reply, OptError error) { state->answer(std::move(reply), std::move(error)); };
}

void HTTPUIResponse::complete(std::uint64_t sequence, int commandIndex, std::optional<Dictionary> reply,
                              OptError error) {
    KAVLO_ASSERT_ON(uiResponseQueue_);
    // A late answer for a request that is no longer the current one reaches nobody.
    if (closed_ || !awaitingReply_ || sequence != requestSequence_) return;
    awaitingReply_ = false;
    if (error) {
        sendResponseForError(*error);
        return;
    }
    Dictionary body = reply ? std::move(*reply) : Dictionary{};
    body["status"] = Value(Dictionary{{"message", Value("Command Succeeded")}, {"code", Value("0")}});
    const Command* command = commandByIndex(commandIndex);
    if (command && command->renewsLapse) {
        setLoginTokenExpiry(context_->clock()->absoluteNow() + kLoginTokenLapse);
    }
    sendResponseParams(body);
}

// --- Replies ---------------------------------------------------------------------------------

void HTTPUIResponse::sendResponseParams(const Dictionary& reply) {
    const Data body = toBytes(PropertyList::toXML(Value(Dictionary{{"response", Value(reply)}})));
    HTTPMessage header = HTTPMessage::initResponseWithStatusCode(200, "OK", kHTTPVersion1_1);
    if (!header.isValid()) {
        closeConnection();
        return;
    }
    header.setHeaderField("Content-Length", std::to_string(body.size()));
    header.setHeaderField("Content-Type", "text/xml");
    sendHeaderData(header.messageData(), 200);
    sendBodyData(body);
}

void HTTPUIResponse::sendResponseForError(const Error& error) {
    const Data body = responseBodyForError(error);
    sendHeaderData(responseHeaderForError(error, body), 500);
    sendBodyData(body);
}

Data HTTPUIResponse::responseBodyForError(const Error& error) {
    Dictionary e;
    e["code"] = Value(std::to_string(error.code));
    auto description = error.userInfo.find(kLocalizedDescriptionKey);
    const std::string* text = description == error.userInfo.end() ? nullptr : description->second.asString();
    e["message"] = Value(text ? *text : std::string(kInterfaceErrorMessage));
    if (!error.domain.empty()) e["domain"] = Value(error.domain);
    Dictionary response{{"error", Value(std::move(e))}};
    return toBytes(PropertyList::toXML(Value(Dictionary{{"response", Value(std::move(response))}})));
}

Data HTTPUIResponse::responseHeaderForError(const Error& error, const Data& body) {
    (void)error;
    HTTPMessage header = HTTPMessage::initResponseWithStatusCode(500, "Internal Server Error", kHTTPVersion1_1);
    if (!body.empty()) {
        header.setHeaderField("Content-Length", std::to_string(body.size()));
        header.setHeaderField("Content-Type", "text/xml");
    }
    return header.messageData();
}

Error HTTPUIResponse::interfaceError(std::int64_t code) { return Error(kInterfaceErrorDomain, code); }

void HTTPUIResponse::logRefusal(std::string_view reason) const {
    log::warn("UIResponse: a request from user ", currentRequest_.uid(), " is refused: ", reason);
}

void HTTPUIResponse::refuseAndClose(std::string_view reason) {
    logRefusal(reason);
    closeConnection();
}

void HTTPUIResponse::closeConnection() {
    KAVLO_ASSERT_ON(uiResponseQueue_);
    closed_ = true;
    awaitingReply_ = false;
    sendConnectionShouldClose();
}

// --- Token -----------------------------------------------------------------------------------

std::string HTTPUIResponse::newLoginToken() { return crypto::hexEncode(crypto::randomBytes(16)); }

std::optional<std::string> HTTPUIResponse::loginToken() const {
    MutexLock lock(tokenMutex_);
    return loginToken_;
}

void HTTPUIResponse::setLoginToken(std::optional<std::string> token) {
    MutexLock lock(tokenMutex_);
    loginToken_ = std::move(token);
}

AbsoluteTime HTTPUIResponse::loginTokenExpiry() const {
    MutexLock lock(tokenMutex_);
    return loginTokenExpiry_;
}

void HTTPUIResponse::setLoginTokenExpiry(AbsoluteTime expiry) {
    MutexLock lock(tokenMutex_);
    loginTokenExpiry_ = expiry;
}

std::string HTTPUIResponse::issueLoginToken() {
    std::string token = newLoginToken();
    const AbsoluteTime expiry = context_->clock()->absoluteNow() + kLoginTokenLapse;
    MutexLock lock(tokenMutex_);
    loginToken_ = token;
    loginTokenExpiry_ = expiry;
    return token;
}

// --- Pure helpers ----------------------------------------------------------------------------

ControlCommandSetPtr HTTPUIResponse::newerCommandSet() {
    // Comparison order; the indexes are the service's own and are not in that order after
    // "autoupdatedownload".
    static const ControlCommandSetPtr kSet = [] {
        auto bind = [](void (HTTPUIResponse::*method)(const Dictionary*, Completion)) -> ControlCommandSet::Handler {
            return [method](HTTPUIResponse& r, const Dictionary* params, Completion completion) {
                (r.*method)(params, std::move(completion));
            };
        };
        return std::make_shared<const ControlCommandSet>(std::vector<Command>{
            {"initialize", 0, bind(&HTTPUIResponse::initializeCommandWithParams), false, false, false},
            {"login", 1, bind(&HTTPUIResponse::loginCommandWithParams), true, false, false},
            {"firstlogin", 2, bind(&HTTPUIResponse::firstLoginCommandWithParams), true, false, false},
            {"migratelogin", 3, bind(&HTTPUIResponse::migrateLoginCommandWithParams), true, false, false},
            {"register", 4, bind(&HTTPUIResponse::registerDeviceCommandWithParams), true, true, true},
            {"map", 5, bind(&HTTPUIResponse::mapCommandWithParams), true, true, true},
            {"status", 6, bind(&HTTPUIResponse::statusCommandWithParams), true, false, true},
            {"keepalive", 7, bind(&HTTPUIResponse::keepaliveCommandWithParams), false, false, false},
            {"syncnow", 8, bind(&HTTPUIResponse::syncCommandWithParams), true, false, false},
            {"updatecheck", 9, bind(&HTTPUIResponse::updateCheckCommandWithParams), true, false, true},
            {"notifierstate", 10, bind(&HTTPUIResponse::setNotifierIconCommandWithParams), true, true, true},
            {"autoupdatecheck", 11, bind(&HTTPUIResponse::setAutoCheckCommandWithParams), true, true, true},
            {"autoupdatedownload", 12, bind(&HTTPUIResponse::setAutoDownloadCommandWithParams), true, true, true},
            {"uninstall", 15, bind(&HTTPUIResponse::uninstallKavloCommandWithParams), true, true, true},
            {"senddiagnostics", 13, bind(&HTTPUIResponse::sendDiagnosticsCommandWithParams), true, true, true},
            {"usestaging", 14, bind(&HTTPUIResponse::useStagingCommandWithParams), true, true, true},
            {"opendashboard", 16, bind(&HTTPUIResponse::openDashboardCommandWithParams), true, false, true},
            {"enableparentmode", 17, bind(&HTTPUIResponse::setParentModeWithParams), true, true, true},
            {"resetpassword", 18, bind(&HTTPUIResponse::forgotPasswordWithParams), true, false, true},
            // Adding a child changes the parent's account: it needs the token like the other changes.
            {"addchild", 19, bind(&HTTPUIResponse::addChildWithParams), true, true, true},
            {"requestgracetime", 20, bind(&HTTPUIResponse::requestGraceTimeWithParams), true, false, true},
            {"getdashboardurl", 21, bind(&HTTPUIResponse::getDashboardURLWithParams), true, false, true},
        });
    }();
    return kSet;
}

ControlCommandSet::Handler HTTPUIResponse::sharedHandler(std::string_view name) {
    const Command* command = newerCommandSet()->commandForName(name);
    return command ? command->handler : ControlCommandSet::Handler{};
}

int HTTPUIResponse::commandIndexForName(std::string_view name) {
    const Command* command = newerCommandSet()->commandForName(name);
    return command ? command->index : -1;
}

std::string HTTPUIResponse::commandNameForRequest(const HTTPMessage& request) {
    std::string path;
    if (request.targetForm() == HTTPMessage::TargetForm::kAbsolute) {
        auto url = URL::parse(request.requestTarget());
        if (!url) return {};
        path = url->path();
    } else if (request.targetForm() == HTTPMessage::TargetForm::kOrigin) {
        const std::string& target = request.requestTarget();
        path = target.substr(0, target.find_first_of("?#"));
    } else {
        return {};
    }
    // The last segment, ignoring one trailing slash.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return ascii::lowercased(last);
}

bool HTTPUIResponse::isRequestFromOutside(const HTTPMessage& request) {
    for (const auto& field : request.allHeaderFields()) {
        if (ascii::iequals(field.name, "Origin") || ascii::iequals(field.name, "Referer") ||
            ascii::startsWithIgnoringCase(field.name, "Sec-Fetch-")) {
            return true;
        }
    }
    if (auto host = request.headerField("Host")) {
        auto hostPort = URL::parseHostPort(*host);
        if (!hostPort || !isLocalHost(hostPort->host)) return true;
    }
    switch (request.targetForm()) {
        case HTTPMessage::TargetForm::kAbsolute: {
            auto url = URL::parse(request.requestTarget());
            return !url || !isLocalHost(url->host());
        }
        case HTTPMessage::TargetForm::kAuthority: {
            auto hostPort = URL::parseHostPort(request.requestTarget());
            return !hostPort || !isLocalHost(hostPort->host);
        }
        default: return false;
    }
}

bool HTTPUIResponse::switchValue(const Value* value) { return uiparams::switchValue(value); }

std::optional<std::int64_t> HTTPUIResponse::decimalIntegerFromText(std::string_view text) {
    return uiparams::decimalIntegerFromText(text);
}

std::string_view HTTPUIResponse::trimSpacesAndTabs(std::string_view text) { return uiparams::trimSpacesAndTabs(text); }

void HTTPUIResponse::notAvailable(Completion& completion) {
    completion(std::nullopt, KavloErrors::standardError(kavloerror::kCommandNotAvailable));
}

}  // namespace kavlo
