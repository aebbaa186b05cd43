#include "service/KavloService/EDM/KavloEDM.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/net/TlsError.h"
#include "platform/net/TlsSettings.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/EDM/EDMCommand.h"

namespace kavlo {

namespace {

constexpr const char* kStatusKey = "CHECKIN_STATUS_KEY";
constexpr const char* kCertDataKey = "CLIENT_IDENT_CERT_DATA_KEY";
constexpr const char* kCertPassKey = "CLIENT_IDENT_CERT_PASS_KEY";
constexpr const char* kServerURLKey = "EDM_SERVER_URL_KEY";
constexpr const char* kProfileURLKey = "EDM_PROFILE_URL_KEY";
constexpr const char* kProfilesKey = "EDM_PROFILES_KEY";

Error edmError(std::int64_t code, std::string reason) { return KavloErrors::errorWithCode(code, std::move(reason)); }

Error statusError(int status) {
    return edmError(kavloerror::kEDMStatus, "Received " + std::to_string(status) + " as Status Code");
}

void putText(Dictionary& d, const char* key, const std::optional<std::string>& value) {
    if (value) d[key] = *value;
}

std::string_view asView(const Data& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The connection URL: TLS whatever the scheme, the scheme's port when the URL names none.
std::optional<URL> connectionURL(const std::optional<URL>& server) {
    if (!server || server->host().empty()) return std::nullopt;
    std::uint16_t port = server->port().value_or(0);
    if (!server->port()) {
        std::string scheme = server->scheme();
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    }
    if (port == 0) return std::nullopt;
    const std::string host =
        server->host().find(':') != std::string::npos ? "[" + server->host() + "]" : server->host();
    return URL::parse("https://" + host + ":" + std::to_string(port) + "/");
}

}  // namespace

std::shared_ptr<KavloEDM> KavloEDM::create(std::shared_ptr<KavloDevice> device, std::shared_ptr<PersistentData> store,
                                           std::weak_ptr<EDMProtocol> delegate, KavloEDMOptions options) {
    auto edm = std::shared_ptr<KavloEDM>(
        new KavloEDM(std::move(device), std::move(store), std::move(delegate), std::move(options)));
    edm->taskQueue_->sync([&] { edm->restore(); });
    return edm;
}

KavloEDM::KavloEDM(std::shared_ptr<KavloDevice> device, std::shared_ptr<PersistentData> store,
                   std::weak_ptr<EDMProtocol> delegate, KavloEDMOptions options)
    : device_(std::move(device)),
      store_(std::move(store)),
      delegate_(std::move(delegate)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      taskQueue_(DispatchQueue::create("edmTaskQueue")),
      callbackQueue_(DispatchQueue::create("edmCallbackQueue")) {}

KavloEDM::~KavloEDM() {
    if (checkoutTimer_) checkoutTimer_->cancel();
    taskQueue_->shutdown();
    callbackQueue_->shutdown();
}

void KavloEDM::restore() {
    KAVLO_ASSERT_ON(taskQueue_);
    profiles_.emplace();
    auto recordValue = store_ ? store_->secureDictionaryForKey(kParamsKey) : std::nullopt;
    if (!recordValue) return;
    const Value r(*recordValue);
    const std::string* status = r.stringFor(kStatusKey);
    checkinDone_ = status && *status == "DONE";
    if (!checkinDone_) return;
    if (const Data* d = r.dataFor(kCertDataKey)) certData_ = *d;
    if (const std::string* p = r.stringFor(kCertPassKey)) certPassword_ = *p;
    if (const std::string* u = r.stringFor(kServerURLKey)) serverURL_ = URL::parse(*u);
    if (const std::string* u = r.stringFor(kProfileURLKey)) profileURL_ = *u;
    if (const Array* list = r.arrayFor(kProfilesKey)) {
        for (const Value& v : *list) {
            if (auto profile = EDMProfile::profileWithPayloadDictionary(v)) profiles_->push_back(profile);
        }
    }
    if (certData_ && certPassword_) identity_ = importIdentity(*certData_, *certPassword_);
    if (!identity_) log::warn("KavloEDM: the stored client identity could not be imported");
}

std::optional<tls::Pkcs12Contents> KavloEDM::importIdentity(const Data& bundle, const std::string& password) {
    if (options_.importIdentity) return options_.importIdentity(kIdentityName, bundle, password);
    std::string reason;
    auto contents = tls::openPkcs12(bundle, password, &reason);
    if (!contents) log::info("KavloEDM: client identity not imported: ", reason);
    return contents;
}

bool KavloEDM::isCheckinDone() {
    bool done = false;
    taskQueue_->sync([&] { done = checkinDone_; });
    return done;
}

bool KavloEDM::hasClientIdentity() {
    bool has = false;
    taskQueue_->sync([&] { has = identity_.has_value(); });
    return has;
}

std::optional<URL> KavloEDM::serverURL() {
    std::optional<URL> url;
    taskQueue_->sync([&] { url = serverURL_; });
    return url;
}

int KavloEDM::sslVersionFlag() {
    int flag = 0;
    taskQueue_->sync([&] { flag = sslVersionFlag_; });
    return flag;
}

// --- Record ------------------------------------------------------------------------------------

Dictionary KavloEDM::record() const {
    Dictionary d;
    d[kStatusKey] = checkinDone_ ? "DONE" : "NOTDONE";
    if (certData_) d[kCertDataKey] = *certData_;
    putText(d, kCertPassKey, certPassword_);
    if (serverURL_) d[kServerURLKey] = serverURL_->absoluteString();
    if (!profileURL_.empty()) d[kProfileURLKey] = profileURL_;
    d[kProfilesKey] = arrayOfDictionaryFromEDMProfilesOnQueue();
    return d;
}

void KavloEDM::persistOnQueue() {
    KAVLO_ASSERT_ON(taskQueue_);
    if (!store_) return;
    store_->updateSecureDictionary(record(), kParamsKey);
    store_->persist();
}

void KavloEDM::persistData() {
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    taskQueue_->post([weak] {
        if (auto self = weak.lock()) self->persistOnQueue();
    });
}

Array KavloEDM::arrayOfDictionaryFromEDMProfilesOnQueue() const {
    KAVLO_ASSERT_ON(taskQueue_);
    Array out;
    if (profiles_) {
        for (const auto& p : *profiles_) out.emplace_back(p->profileDictionary());
    }
    return out;
}

Array KavloEDM::arrayOfDictionaryFromEDMProfiles() {
    Array out;
    taskQueue_->sync([&] { out = arrayOfDictionaryFromEDMProfilesOnQueue(); });
    return out;
}

Array KavloEDM::arrayFromEDMProfilesOnQueue() const {
    KAVLO_ASSERT_ON(taskQueue_);
    Array out;
    if (!profiles_) return out;
    for (const auto& p : *profiles_) {
        Dictionary entry;
        putText(entry, "PayloadUUID", p->payloadUUID());
        putText(entry, "PayloadIdentifier", p->payloadIdentifier());
        out.emplace_back(std::move(entry));
    }
    return out;
}

Array KavloEDM::arrayFromEDMProfiles() {
    Array out;
    taskQueue_->sync([&] { out = arrayFromEDMProfilesOnQueue(); });
    return out;
}

// --- Enrolment ---------------------------------------------------------------------------------

void KavloEDM::setupWithProfileURLString(const std::string& url, Completion completion) {
    resetKavloEDM();
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    taskQueue_->post([weak, url, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        self->profileFromURL(url, [weak, url, completion](std::optional<Data> bytes, OptError error) {
            auto me = weak.lock();
            if (!me) return;
            if (error) {
                me->callbackQueue_->post([completion, error] {
                    if (completion) completion(error);
                });
                return;
            }
            me->enrolWithProfile(url, *bytes, completion);
        });
    });
}

void KavloEDM::profileFromURL(const std::string& url, std::function<void(std::optional<Data>, OptError)> completion) {
    KAVLO_ASSERT_ON(taskQueue_);
    auto parsed = URL::parse(url);
    // Verified HTTPS only: the identity bundle must never cross the network in the clear.
    if (!parsed || parsed->scheme() != "https") {
        completion(std::nullopt, Error::make(kURLErrorDomain, urlerror::kUnsupportedURL, "unsupported URL"));
        return;
    }
    HTTPExchangeOptions o;
    o.clock = clock_;
    o.ioContext = options_.ioContext;
    o.caFile = options_.caFile;
    profileFetch_ = HTTPExchange::create(taskQueue_, o);
    HTTPExchangeRequest request = HTTPExchangeRequest::get(*parsed, "*/*");
    request.sink = HTTPBodySink::memory(kMaxProfileBytes);
    request.timeout = 30;
    request.stepTimeouts = {10, 10, 10, 10};
    profileFetch_->send(std::move(request), [completion = std::move(completion)](HTTPExchangeResult result) {
        if (result.error) return completion(std::nullopt, result.error);
        if (!result.response) return completion(std::nullopt, edmError(kavloerror::kEDMStatus, "Response Unknown"));
        if (result.response->statusCode() != 200)
            return completion(std::nullopt, statusError(result.response->statusCode()));
        completion(toData(result.body), std::nullopt);
    });
}

void KavloEDM::enrolWithProfile(const std::string& url, const Data& bytes, const Completion& completion) {
    KAVLO_ASSERT_ON(taskQueue_);
    auto parsed = PropertyList::parse(asView(bytes));
    const Array* entries = parsed ? parsed.value.arrayFor("PayloadContent") : nullptr;
    const Value* identityPayload = entries && !entries->empty() ? &(*entries)[0] : nullptr;
    const Value* mdmPayload = entries && entries->size() >= 2 ? &(*entries)[1] : nullptr;
    if (identityPayload) {
        if (const Data* d = identityPayload->dataFor("PayloadContent")) certData_ = *d;
        if (const std::string* p = identityPayload->stringFor("Password")) certPassword_ = *p;
    }
    if (mdmPayload) {
        if (const std::string* u = mdmPayload->stringFor("ServerURL")) serverURL_ = URL::parse(*u);
    }
    profileURL_ = url;

    OptError error;
    if (!certData_ || !certPassword_ || !serverURL_) {
        error = edmError(kavloerror::kEDMFormat, "Unexpected Format");
    } else {
        identity_ = importIdentity(*certData_, *certPassword_);
        // Without an identity no connection could authenticate: not an enrolment.
        if (!identity_) error = edmError(kavloerror::kEDMFormat, "Unexpected Format");
    }
    callbackQueue_->post([completion, error] {
        if (completion) completion(error);
    });
}

// --- Check-in, check-out, reset ----------------------------------------------------------------

void KavloEDM::checkinWithCompletionHandler(Completion completion) {
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    sendAuthenticateCommand([weak, completion](std::optional<Value>, OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log::info("EDM CHECK-IN: AUTH failed (", error->localizedDescription(), ")");
            if (error->code == kavloerror::kEDMConnection) {
                if (completion)
                    completion(edmError(kavloerror::kEDMConnection, "Unable to establish connection with EDM"));
            } else if (completion) {
                completion(edmError(kavloerror::kEDMAuthFailure, "Auth Failure"));
            }
            return;
        }
        log::info("EDM CHECK-IN: AUTH is successful!");
        self->sendTokenUpdateCommand([weak, completion](std::optional<Value>, OptError error2) {
            auto me = weak.lock();
            if (!me) return;
            if (error2) {
                log::info("EDM CHECK-IN: TOKENUPDATE failed (", error2->localizedDescription(), ")");
                if (completion) completion(edmError(kavloerror::kEDMTokenUpdate, "TokenUpdate Failed"));
                return;
            }
            log::info("EDM CHECK-IN: TOKENUPDATE is successful!");
            me->taskQueue_->sync([&] { me->checkinDone_ = true; });
            me->persistData();
            if (completion) completion(std::nullopt);
        });
    });
}

void KavloEDM::checkOut() {
    // Posted, never waited for: the control interface calls this from its own strand.
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    taskQueue_->post([this, weak] {
        auto self = weak.lock();
        if (!self) return;
        checkinDone_ = false;
        readyToWait_ = false;
        disconnect();
        // The record says so too, so that a restart does not believe it is still checked in.
        persistOnQueue();
        if (checkoutTimer_) checkoutTimer_->cancel();
        checkoutTimer_ = clock_->callAfter(2.0, taskQueue_, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->sendCheckoutCommand([weak](std::optional<Value>, OptError error) {
                auto me = weak.lock();
                if (!me) return;
                if (error) {
                    log::info("EDM: Checkout command failed! (", error->localizedDescription(), ")");
                } else {
                    log::info("EDM: Checkout sent!");
                }
                me->taskQueue_->post([weak] {
                    if (auto again = weak.lock()) again->disconnect();
                });
            });
        });
    });
}

void KavloEDM::resetKavloEDM() {
    taskQueue_->sync([&] {
        checkinDone_ = false;
        readyToWait_ = false;
        certData_.reset();
        certPassword_.reset();
        serverURL_.reset();
        context_.reset();
        if (profiles_) {
            auto list = std::move(*profiles_);
            for (const auto& p : list) processRemoveProfile(*p);
        }
        profiles_.reset();
        persistOnQueue();
        disconnect();
    });
}

// --- Messages ----------------------------------------------------------------------------------

void KavloEDM::sendAuthenticateCommand(ReplyCompletion completion) {
    Dictionary d;
    d["Topic"] = "Topic";
    d["MessageType"] = "Authenticate";
    putText(d, "UDID", device_->udid());
    sendCommand(kAuthenticate, d, std::move(completion));
}

void KavloEDM::sendTokenUpdateCommand(ReplyCompletion completion) {
    Dictionary d;
    d["Topic"] = "Topic";
    d["MessageType"] = "TokenUpdate";
    d["Type"] = "macos";
    putText(d, "UDID", device_->udid());
    putText(d, "SerialNumber", device_->serialNumber());
    d["OSVersion"] = device_->osversion();
    d["DeviceName"] = device_->name();
    sendCommand(kTokenUpdate, d, std::move(completion));
}

void KavloEDM::sendIdleCommand(ReplyCompletion completion) {
    Dictionary d;
    d["Status"] = "Idle";
    putText(d, "UDID", device_->udid());
    sendCommand(kIdle, d, std::move(completion));
}

void KavloEDM::sendCheckoutCommand(ReplyCompletion completion) {
    Dictionary d;
    d["MessageType"] = "CheckOut";
    putText(d, "UDID", device_->udid());
    sendCommand(kCheckOut, d, std::move(completion));
}

std::optional<Data> KavloEDM::dataWithParams(const std::string& host, const std::optional<Dictionary>& params) {
    if (!params) return std::nullopt;
    const std::string body = PropertyList::toXML(Value(*params));
    std::string text = "PUT / HTTP/1.0\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection:keep-alive\r\n\r\n" + body;
    return toData(text);
}

// --- The exchange ------------------------------------------------------------------------------

void KavloEDM::callback(ReplyCompletion completion, std::optional<Value> reply, OptError error) {
    if (!completion) return;
    callbackQueue_->post([completion = std::move(completion), reply = std::move(reply), error = std::move(error)] {
        completion(reply, error);
    });
}

void KavloEDM::sendCommand(int kind, std::optional<Dictionary> params, ReplyCompletion completion) {
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    taskQueue_->post([weak, kind, params = std::move(params), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->commandInProgress_) {
            return self->callback(std::move(completion), std::nullopt,
                                  edmError(kavloerror::kEDMBusy, "Returning since a command is already in progress"));
        }
        auto frame = dataWithParams(self->serverURL_ ? self->serverURL_->host() : std::string(), params);
        if (!frame) {
            return self->callback(std::move(completion), std::nullopt,
                                  edmError(kavloerror::kEDMSendFailed, "EDM Send Command Method Error"));
        }
        self->context_ = Context{kind, *frame, std::move(completion)};
        self->commandInProgress_ = true;
        self->establishConnectionAndSendRequest(*frame);
    });
}

std::shared_ptr<TlsSettings> KavloEDM::tlsSettings() const {
    auto settings = TlsSettings::makeClient(serverURL_ ? serverURL_->host() : std::string(), options_.caFile);
    if (identity_) settings->setIdentity(identity_->certificate, identity_->key, identity_->chain);
    settings->setMinVersion(TlsVersion::kTLS12);
    if (sslVersionFlag_ == 0) {
        log::info("EDM: Using TLS 1.2 or later");
        settings->setMaxVersion(std::nullopt);
    } else {
        log::info("EDM: Using TLS 1.2");
        settings->setMaxVersion(TlsVersion::kTLS12);
    }
    return settings;
}

void KavloEDM::establishConnectionAndSendRequest(Data bytes) {
    KAVLO_ASSERT_ON(taskQueue_);
    auto url = connectionURL(serverURL_);
    if (!url) return endExchange(std::nullopt, edmError(kavloerror::kEDMConnection, "Unable to connect to EDM"), true);
    if (!exchange_) {
        HTTPExchangeOptions o;
        o.clock = clock_;
        o.ioContext = options_.ioContext;
        o.caFile = options_.caFile;
        exchange_ = HTTPExchange::create(taskQueue_, o);
    }
    HTTPExchangeRequest request;
    request.message = HTTPMessage::initRequestWithMethod("PUT", *url, kHTTPVersion1_0);
    request.exactBytes = std::move(bytes);
    request.keepConnection = true;
    request.tls = tlsSettings();
    request.sink = HTTPBodySink::memory(kMaxReplyBytes);
    // A stalled server must not hold the one exchange (and refuse every later one) for ever.
    request.timeout = 190;
    request.stepTimeouts = {30, 30, 130, 30};
    request.pieceSize = kFirstBodyRead;
    request.wholePieces = true;
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    exchange_->send(std::move(request), [weak](HTTPExchangeResult result) {
        if (auto self = weak.lock()) self->exchangeEnded(std::move(result));
    });
}

KavloEDM::Ending KavloEDM::classify(const HTTPExchangeResult& result, int versionFlag) {
    if (!result.error) return Ending::kOther;
    switch (result.failure) {
        case HTTPExchangeFailure::kNotStarted: return Ending::kUnableToConnect;
        case HTTPExchangeFailure::kBadHeader:
        case HTTPExchangeFailure::kBadBody: return Ending::kBadHeader;
        default: break;
    }
    if (result.secured || result.reusedConnection) return Ending::kDisconnectedWithError;
    if (result.error->domain == kSSLErrorDomain && versionFlag < kLastVersionFlag) return Ending::kStepDown;
    return Ending::kUnableToConnect;
}

void KavloEDM::exchangeEnded(HTTPExchangeResult result) {
    KAVLO_ASSERT_ON(taskQueue_);
    if (!context_) return;
    if (result.error) {
        log::info("EDM: Disconnected from server - ", result.error->localizedDescription());
        switch (classify(result, sslVersionFlag_)) {
            case Ending::kStepDown:
                log::info("SSLEDM: Handshake Error Detected");
                ++sslVersionFlag_;
                return establishConnectionAndSendRequest(context_->request);
            case Ending::kDisconnectedWithError:
                log::info("EDM: Regular Connection Close");
                return endExchange(std::nullopt,
                                   edmError(kavloerror::kEDMConnection,
                                            "EDM: Disconnected with error - " + std::to_string(result.error->code)),
                                   true);
            case Ending::kBadHeader:
                return endExchange(std::nullopt,
                                   edmError(kavloerror::kEDMFormat, "Error in getting the EDM Response Header"), true);
            case Ending::kUnableToConnect:
            case Ending::kOther:
                if (result.error->domain == kSSLErrorDomain) {
                    log::info("SSLEDM: Handshake Error Detected");
                    sslVersionFlag_ = 0;
                }
                return endExchange(std::nullopt, edmError(kavloerror::kEDMConnection, "Unable to connect to EDM"),
                                   true);
        }
    }
    const int status = result.response ? result.response->statusCode() : 0;
    // A failed status is the cause, whatever its body holds (an error page is no property list).
    if (status != 200) {
        log::info("EDM: the server answered with status ", status);
        return endExchange(std::nullopt, statusError(status), true);
    }
    std::optional<Value> body;
    if (!result.body.empty()) {
        auto parsed = PropertyList::parse(result.body);
        if (!parsed) return endExchange(std::nullopt, parsed.error, true);
        body = std::move(parsed.value);
    }
    if (context_->kind == kIdle) return handleRequest(status, std::move(body));
    if (status != 200) return endExchange(std::nullopt, statusError(status), true);
    endExchange(std::move(body), std::nullopt, false);
}

void KavloEDM::endExchange(std::optional<Value> reply, OptError error, bool disconnectAfter) {
    KAVLO_ASSERT_ON(taskQueue_);
    ReplyCompletion completion = context_ ? std::move(context_->completion) : ReplyCompletion();
    context_.reset();
    commandInProgress_ = false;
    callback(std::move(completion), std::move(reply), std::move(error));
    if (disconnectAfter) disconnect();
}

void KavloEDM::handleRequest(int status, std::optional<Value> body) {
    KAVLO_ASSERT_ON(taskQueue_);
    if (status != 200) return endExchange(std::nullopt, statusError(status), true);
    if (!body) return endExchange(std::nullopt, std::nullopt, true);
    const Dictionary* command = body->asDictionary();
    if (!command) return endExchange(std::nullopt, edmError(kavloerror::kEDMFormat, "Unexpected Format"), true);
    executeCommandWithParams(*command);
}

void KavloEDM::sendResponseWithParams(const Dictionary& result) {
    KAVLO_ASSERT_ON(taskQueue_);
    auto frame = dataWithParams(serverURL_ ? serverURL_->host() : std::string(), result);
    if (!frame)
        return endExchange(std::nullopt, edmError(kavloerror::kEDMSendFailed, "EDM Send Command Method Error"), true);
    if (!exchange_ || !exchange_->hasConnection()) {
        return endExchange(std::nullopt, edmError(kavloerror::kEDMSendFailed, "Connection with EDM Lost"), true);
    }
    context_->request = *frame;
    establishConnectionAndSendRequest(*frame);
}

void KavloEDM::disconnect() {
    KAVLO_ASSERT_ON(taskQueue_);
    if (exchange_) exchange_->cancel();
    exchange_.reset();
}

// --- Polling -----------------------------------------------------------------------------------

void KavloEDM::startWaitingForCommands() {
    taskQueue_->sync([&] { readyToWait_ = true; });
    requestUpdate();
}

void KavloEDM::stopWaitingForCommands() {
    taskQueue_->sync([&] {
        readyToWait_ = false;
        disconnect();
    });
}

void KavloEDM::waitForCommandsFromEDM() {
    // A connection left open by an earlier 200 reply is reused by the Idle request; only an exchange in
    // flight holds the poll back. Waiting for the server to close that connection would stop polling for good.
    bool send = false;
    taskQueue_->sync([&] { send = readyToWait_ && !commandInProgress_; });
    if (!send) return;
    log::info("EDM: WAIT FOR COMMANDS");
    sendIdleCommand([](std::optional<Value>, OptError error) {
        if (error) log::info("EDM: Wait for commands failed! (", error->localizedDescription(), ")");
    });
}

void KavloEDM::requestUpdate() {
    RequestUpdateBlock block;
    if (taskQueue_->isCurrent()) {
        block = syncUpdate_;
    } else {
        taskQueue_->sync([&] { block = syncUpdate_; });
    }
    if (block) block(this);
}

void KavloEDM::setRequestUpdateBlock(RequestUpdateBlock block) {
    taskQueue_->sync([&] { syncUpdate_ = std::move(block); });
}

double KavloEDM::nextSyncInterval() {
    const double now = clock_->wallNow();
    double answer = 0;
    taskQueue_->sync([&] {
        double interval = readyToWait_ ? 30 : 86400;
        if (profiles_) {
            for (const auto& p : *profiles_) {
                auto removal = p->removalTime();
                if (!removal) continue;
                const double remaining = *removal - now;
                if (remaining <= 0) {
                    interval = 0;
                    haveEDMProfilesExpired_ = true;
                } else if (remaining < interval) {
                    interval = remaining;
                    haveEDMProfilesExpired_ = true;
                }
            }
        }
        // A last sync in the future (the clock was set back) counts as now.
        const double last = std::min(lastSyncTime_, now);
        answer = last + interval - now;
        // At most one sync per 5 s, whatever is due.
        answer = std::max(answer, last + 5 - now);
        answer = std::max(answer, 0.0);
    });
    return answer;
}

void KavloEDM::sync() {
    const double now = clock_->wallNow();
    taskQueue_->sync([&] { lastSyncTime_ = now; });
    waitForCommandsFromEDM();
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    taskQueue_->post([weak, now] {
        auto self = weak.lock();
        if (!self || !self->haveEDMProfilesExpired_ || !self->profiles_) return;
        EDMProfilePtr expired;
        for (const auto& p : *self->profiles_) {
            auto removal = p->removalTime();
            if (removal && *removal <= now) expired = p;
        }
        if (expired) self->removeProfile(expired);
    });
}

// --- Commands and profiles ---------------------------------------------------------------------

void KavloEDM::executeCommandWithParams(const Dictionary& params) {
    KAVLO_ASSERT_ON(taskQueue_);
    EDMCommandActions actions;
    actions.deviceInformation = [this] {
        Dictionary q;
        putText(q, "DeviceID", device_->uuid());
        putText(q, "EthernetMACs", device_->ethernetMACHash());
        q["OSVersion"] = device_->osversion();
        putText(q, "SerialNumber", device_->serialNumber());
        q["DeviceName"] = device_->name();
        return q;
    };
    actions.profileList = [this] { return arrayFromEDMProfilesOnQueue(); };
    actions.installProfile = [this](const Value* payload) { return installProfileWithPayload(payload); };
    actions.removeProfile = [this](const std::string* identifier) { removeProfileWithIdentifier(identifier); };
    actions.forceSync = [this](const Value& command) {
        log::info("EDM: ForceSync Command\n", PropertyList::toXML(command));
        if (auto d = delegate_.lock()) d->didReceiveForceSyncNotification();
    };
    sendResponseWithParams(edmCommandResult(params, device_->udid(), actions));
}

std::optional<Error> KavloEDM::installProfileWithPayload(const Value* payload) {
    KAVLO_ASSERT_ON(taskQueue_);
    const Data* bytes = payload ? payload->asData() : nullptr;
    auto profile = bytes ? EDMProfile::profileWithPayloadData(*bytes) : nullptr;
    if (!profile) return edmError(kavloerror::kEDMFormat, "Unexpected Format");
    if (!profiles_) profiles_.emplace();
    auto& list = *profiles_;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const EDMProfilePtr& p) { return p->payloadUUID() == profile->payloadUUID(); }),
               list.end());
    list.push_back(profile);
    processInstallProfile(*profile);
    persistData();
    requestUpdate();
    return std::nullopt;
}

void KavloEDM::removeProfileWithIdentifier(const std::string* identifier) {
    KAVLO_ASSERT_ON(taskQueue_);
    if (!identifier) return;
    if (profiles_) {
        auto& list = *profiles_;
        std::vector<EDMProfilePtr> keep;
        for (const auto& p : list) {
            if (p->payloadIdentifier() == *identifier) {
                processRemoveProfile(*p);
            } else {
                keep.push_back(p);
            }
        }
        list = std::move(keep);
    }
    persistData();
    requestUpdate();
}

void KavloEDM::removeProfile(const EDMProfilePtr& profile) {
    if (!profile) return;
    processRemoveProfile(*profile);
    if (profiles_) {
        auto& list = *profiles_;
        list.erase(std::remove(list.begin(), list.end(), profile), list.end());
    }
    persistData();
    requestUpdate();
}

void KavloEDM::processInstallProfile(const EDMProfile& profile) {
    auto d = delegate_.lock();
    if (!d) return;
    const std::string id = profile.payloadIdentifier().value_or("");
    if (auto c = profile.screenTimeConfiguration()) d->didReceiveScreenTimeConfiguration(*c, id);
    if (auto c = profile.screenTimeOverridesConfiguration()) d->didReceiveScreenTimeOverridesConfiguration(*c, id);
}

void KavloEDM::processRemoveProfile(const EDMProfile& profile) {
    auto d = delegate_.lock();
    if (!d) return;
    const std::string id = profile.payloadIdentifier().value_or("");
    if (auto c = profile.screenTimeConfiguration()) d->didRemoveScreenTimeConfiguration(*c, id);
    if (auto c = profile.screenTimeOverridesConfiguration()) d->didRemoveScreenTimeOverridesConfiguration(*c, id);
}

void KavloEDM::replayProfiles() {
    std::weak_ptr<KavloEDM> weak = weak_from_this();
    taskQueue_->post([weak] {
        auto self = weak.lock();
        if (!self || !self->profiles_) return;
        for (const auto& p : *self->profiles_) self->processInstallProfile(*p);
    });
}

}  // namespace kavlo
