#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"

#include <algorithm>
#include <utility>

#include "common/HTTPMessage.h"
#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"
#include "platform/regex/Regex.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Base/HTTPExchange.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"

namespace kavlo {

namespace {

constexpr const char* kNoTokens = "Filter Tokens not available";
constexpr const char* kInvalidResponse = "Invalid response from connection";
constexpr const char* kNoResponseData = "No response data in connection response";
constexpr const char* kInvalidFormat = "Invalid format from connection";

std::string hostOf(const std::string& url) {
    auto parsed = URL::parse(url);
    return parsed ? parsed->host() : std::string();
}

// Answers are one short line; a portal's page is cut off well before this.
constexpr std::uint64_t kMaxAnswerBytes = 256 * 1024;

}  // namespace

// One fetch: the probe's verdict, then the verified answer.
struct KavloConnection::Fetch {
    std::string token;
    Verdict verdict = Verdict::kUnknown;
    OptError error;                      // of the verified request
    std::optional<std::string> address;  // from the verified answer
    // The verified request got an answer through TLS checked against the filter server's
    // certificate, whatever its status: no portal stands in the way.
    bool verifiedAnswer = false;
};

std::shared_ptr<KavloConnection> KavloConnection::create(std::shared_ptr<KavloDevice> kavloDevice,
                                                         std::shared_ptr<const AccountView> account,
                                                         std::shared_ptr<PersistentData> persistentData,
                                                         std::shared_ptr<Settings> settings,
                                                         KavloConnectionDelegate* delegate,
                                                         KavloConnectionOptions options) {
    std::shared_ptr<KavloConnection> connection(new KavloConnection(std::move(kavloDevice), std::move(account),
                                                                    std::move(persistentData), std::move(settings),
                                                                    delegate, std::move(options)));
    connection->startReachabilityNotifier();
    return connection;
}

KavloConnection::KavloConnection(std::shared_ptr<KavloDevice> kavloDevice, std::shared_ptr<const AccountView> account,
                                 std::shared_ptr<PersistentData> persistentData, std::shared_ptr<Settings> settings,
                                 KavloConnectionDelegate* delegate, KavloConnectionOptions options)
    : kavloDevice_(std::move(kavloDevice)),
      account_(std::move(account)),
      persistentData_(std::move(persistentData)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      queue_(DispatchQueue::create("connectionQueue")),
      delegate_(delegate) {
    restore();
    HTTPExchangeOptions exchangeOptions;
    exchangeOptions.clock = clock_;
    exchangeOptions.caFile = options_.caFile;
    exchange_ = HTTPExchange::create(queue_, std::move(exchangeOptions));
}

KavloConnection::~KavloConnection() {
    if (reachability_) reachability_->stop();
    // The exchange completes what still runs (cancelled) onto the queue, where the weak
    // references find nothing.
    exchange_.reset();
}

void KavloConnection::restore() {
    auto record = persistentData_ ? persistentData_->secureDictionaryForKey(kConnectionKey) : std::nullopt;
    if (!record) {
        log::warn("No connection data");
        return;
    }
    auto find = [&](const char* key) -> const Value* {
        auto it = record->find(key);
        return it == record->end() ? nullptr : &it->second;
    };
    if (const Value* t = find(kSyncTimeKey)) {
        if (auto seconds = t->asNumber()) lastSyncTime_ = *seconds;
    }
    if (const Value* ip = find(kPublicIPKey); ip && ip->asString() && isDottedQuad(*ip->asString())) {
        MutexLock lock(mutex_);  // from the constructor: uncontended, held as everywhere else
        publicIP_ = *ip->asString();
    }
    // The portal state is never taken over from an earlier run: the first fetch decides it.
}

std::optional<std::string> KavloConnection::publicIP() const {
    MutexLock lock(mutex_);
    return publicIP_;
}

OptError KavloConnection::connectionError() const {
    MutexLock lock(mutex_);
    return connectionError_;
}

void KavloConnection::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(mutex_);
    syncUpdate_ = std::move(block);
}

void KavloConnection::requestUpdate() {
    RequestUpdateBlock block;
    {
        MutexLock lock(mutex_);
        block = syncUpdate_;
    }
    if (block) block(this);
}

double KavloConnection::nextSyncInterval() {
    double period = kDefaultInterval;
    if (captivePortal_.load()) {
        period = kCaptivePortalInterval;
    } else if (connectionError()) {
        period = kErrorInterval;
    }
    return std::max(0.0, lastSyncTime_.load() + period - clock_->absoluteNow());
}

void KavloConnection::sync() {
    lastSyncTime_ = clock_->absoluteNow();
    std::weak_ptr<KavloConnection> weak = weak_from_this();
    queue_->post([weak] {
        if (auto self = weak.lock()) self->fetchConnectionInfo();
    });
}

void KavloConnection::startReachabilityNotifier() {
    reachable_ = Reachability::kUnknown;
    reachability_ =
        options_.reachability ? options_.reachability : Reachability::forHost(settings_->reachabilityHost());
    std::weak_ptr<KavloConnection> weak = weak_from_this();
    reachability_->start(queue_, [weak](int status) {
        if (auto self = weak.lock()) self->reachabilityChanged(status);
    });
}

void KavloConnection::reachabilityChanged(int status) {
    if (status != reachable_.load()) {
        reachable_ = status;
        if (auto* delegate = delegate_.load()) {
            if (status != 0) {
                delegate->didConnectToInternet();
            } else {
                delegate->didDisconnectFromInternet();
            }
        }
    }
    if (reachable_.load() != 0) sync();
}

void KavloConnection::fetchConnectionInfo() {
    if (connectionInProgress_.load()) return;
    std::optional<std::string> token;
    for (const auto& profile : account_->allProfileFacts()) {
        if (profile.token && !profile.token->empty()) {
            token = profile.token;
            break;
        }
    }
    if (!token) {
        {
            MutexLock lock(mutex_);
            connectionError_ = KavloErrors::errorWithCode(kavloerror::kNoFilterTokens, std::string(kNoTokens));
        }
        requestUpdate();
        return;
    }
    connectionInProgress_ = true;
    {
        MutexLock lock(mutex_);
        connectionError_.reset();
    }
    auto fetch = std::make_shared<Fetch>();
    fetch->token = *token;
    probeCaptivePortal(fetch);
}

namespace {

// The side-list request for the public address: the filter server's fields plus ours. An
// address that is no URL gives a request the exchange ends at once with -1000.
HTTPExchangeRequest publicIPRequest(const FilterServerProtocol& protocol, const std::string& url,
                                    const KavloConnectionOptions& options) {
    HTTPExchangeRequest request;
    if (auto parsed = URL::parse(url)) request = HTTPExchangeRequest::get(*parsed, "text/plain");
    HTTPMessage fields = HTTPMessage::initEmptyRequest();
    protocol.setSideListFields(fields, FilterServerProtocol::kPublicIPPath);
    for (const auto& field : fields.allHeaderFields()) request.message.setHeaderField(field.name, field.value);
    request.message.setHeaderField(FilterServerProtocol::kMyIPField, "1");
    request.sink = HTTPBodySink::memory(kMaxAnswerBytes);
    request.timeout = options.resourceTimeout;
    request.stepTimeouts = {options.requestTimeout, options.resourceTimeout, options.resourceTimeout,
                            options.resourceTimeout};
    return request;
}

}  // namespace

void KavloConnection::probeCaptivePortal(std::shared_ptr<Fetch> fetch) {
    HTTPExchangeRequest request =
        publicIPRequest(*options_.protocol, settings_->ipfetchURL() + "/0" + fetch->token, options_);
    const std::string domain = baseDomain(hostOf(settings_->filterURL()));
    // Set by the hook on the queue, read in the completion on the queue.
    auto redirectedAway = std::make_shared<bool>(false);
    request.onRedirect = [domain, redirectedAway](const HTTPMessage&, const URL& target) {
        if (hostIsInDomain(target.host(), domain)) {
            log::verbose("Not a captive portal");
            return true;
        }
        // Leads away from the filter server: a portal's sign-in page.
        *redirectedAway = true;
        return false;
    };
    std::weak_ptr<KavloConnection> weak = weak_from_this();
    exchange_->send(std::move(request), [weak, fetch, redirectedAway](HTTPExchangeResult result) {
        auto self = weak.lock();
        if (!self) return;
        fetch->verdict = self->probeVerdict(result, *redirectedAway);
        self->fetchPublicIP(fetch);
    });
}

KavloConnection::Verdict KavloConnection::probeVerdict(const HTTPExchangeResult& result, bool redirectedAway) const {
    if (redirectedAway) return Verdict::kCaptive;
    if (result.error || !result.response) {
        log::debug("Connection: captive-portal probe failed: ",
                   result.error ? result.error->localizedDescription() : "");
        return Verdict::kUnknown;
    }
    if (result.response->statusCode() != 200 || result.body.empty()) return Verdict::kUnknown;
    std::string address;
    switch (publicIPInText(result.body, &address)) {
        case AddressField::kValid: return Verdict::kNotCaptive;
        case AddressField::kAbsent: return Verdict::kCaptive;   // someone else's page
        case AddressField::kInvalid: return Verdict::kUnknown;  // garbled: proves nothing
    }
    return Verdict::kUnknown;
}

void KavloConnection::fetchPublicIP(std::shared_ptr<Fetch> fetch) {
    const std::string url = settings_->filterURL() + "/0" + fetch->token;
    if (const auto parsed = URL::parse(url); parsed && parsed->scheme() != "https") {
        // Never over plain http: see the header.
        fetch->error = Error::make(kURLErrorDomain, urlerror::kUnsupportedURL, "unsupported URL");
        return finishFetch(fetch);
    }
    HTTPExchangeRequest request = publicIPRequest(*options_.protocol, url, options_);
    const std::string domain = baseDomain(hostOf(settings_->filterURL()));
    // Followed only to https within the filter server's domain; else the 3xx is the answer, an
    // invalid response.
    request.onRedirect = [domain](const HTTPMessage&, const URL& target) {
        return target.scheme() == "https" && hostIsInDomain(target.host(), domain);
    };
    std::weak_ptr<KavloConnection> weak = weak_from_this();
    exchange_->send(std::move(request), [weak, fetch](HTTPExchangeResult result) {
        auto self = weak.lock();
        if (!self) return;
        // Any answer over https came through TLS checked against the filter server's name.
        fetch->verifiedAnswer = result.response.has_value() && result.secured;
        if (result.error || !result.response) {
            fetch->error =
                result.error ? result.error
                             : KavloErrors::errorWithCode(kavloerror::kInvalidResponse, std::string(kInvalidResponse));
        } else if (result.response->statusCode() != 200) {
            fetch->error = KavloErrors::errorWithCode(kavloerror::kInvalidResponse, std::string(kInvalidResponse));
        } else if (result.body.empty()) {
            fetch->error = KavloErrors::errorWithCode(kavloerror::kNoResponseData, std::string(kNoResponseData));
        } else if (!addressExpression().isValid()) {
            fetch->error = KavloErrors::errorWithCode(kavloerror::kInvalidFormat, std::string(kInvalidFormat));
        } else {
            std::string address;
            switch (publicIPInText(result.body, &address)) {
                case AddressField::kValid:
                    log::verbose("Connection: PublicIP - ", address);
                    fetch->address = address;
                    break;
                case AddressField::kAbsent: break;  // the server knows none: no exemption applies
                case AddressField::kInvalid:
                    fetch->error = KavloErrors::errorWithCode(kavloerror::kInvalidFormat, std::string(kInvalidFormat));
                    break;
            }
        }
        self->finishFetch(fetch);
    });
}

void KavloConnection::finishFetch(std::shared_ptr<Fetch> fetch) {
    const bool answered = !fetch->error;
    KavloConnectionDelegate* delegate = delegate_.load();

    bool addressChanged = false;
    {
        MutexLock lock(mutex_);
        if (!answered) {
            connectionError_ = fetch->error;
            log::info("Connection: public address fetch failed: ", fetch->error->localizedDescription());
        } else {
            addressChanged = fetch->address != publicIP_;
        }
    }
    if (addressChanged) {
        if (delegate) delegate->didDetectPublicIPChange();
        MutexLock lock(mutex_);
        publicIP_ = fetch->address;
    }

    // The plain-http probe alone is anyone's to answer: a portal is taken as there only when
    // the verified request also failed to get through. Any authenticated answer, a server error
    // or a maintenance page included, proves the way out is open.
    const bool wasCaptive = captivePortal_.load();
    const bool captive = fetch->verdict == Verdict::kCaptive && !fetch->verifiedAnswer;
    // Set before the delegate hears of it: an intercept list built meanwhile on another queue
    // reads the new state, or is sent again.
    captivePortal_ = captive;
    if (captive && !wasCaptive) {
        log::info("Enter captive portal");
        if (delegate) delegate->didEnterCaptivePortal();
    } else if (!captive && wasCaptive) {
        log::info("Exit captive portal");
        if (delegate) delegate->didExitCaptivePortal();
    }

    if (answered || captive != wasCaptive) {
        Dictionary record;
        if (auto ip = publicIP()) record[kPublicIPKey] = *ip;
        record[kSyncTimeKey] = lastSyncTime_.load();
        record[kCaptivePortalKey] = captive;
        if (persistentData_) persistentData_->updateSecureDictionary(record, kConnectionKey);
    }
    connectionInProgress_ = false;
    if (answered && delegate) delegate->didFetchKavloConnection();
    requestUpdate();
}

std::string KavloConnection::baseDomain(std::string_view host) {
    std::string h = ascii::lowercased(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (hostIsAddressLiteral(h)) return h;
    auto last = h.rfind('.');
    if (last == std::string::npos || last == 0) return h;
    auto previous = h.rfind('.', last - 1);
    return previous == std::string::npos ? h : h.substr(previous + 1);
}

}  // namespace kavlo
