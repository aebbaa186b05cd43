#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "common/TextLines.h"
#include "platform/base/AsciiText.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/net/TlsSettings.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Base/FetchSocket.h"

namespace kavlo {

namespace {

constexpr double kConnectTimeout = 30;
constexpr double kWriteTimeout = 30;
constexpr double kHeaderReadTimeout = 30;
constexpr std::size_t kFirstLineMaximum = 1024;
constexpr std::size_t kChunkReadMaximum = 1048576;

// Ports the service itself listens on: redirecting them would loop.
constexpr int kReservedPorts[] = {60080, 60440, 60443};

const Data kCRLF = {'\r', '\n'};

std::string_view trimmed(std::string_view s) { return ascii::trim(s, ascii::kSpacesAndTabs); }

}  // namespace

std::shared_ptr<KavloAppControlList> KavloAppControlList::create(std::shared_ptr<Settings> settings,
                                                                 std::shared_ptr<KavloUser> kavloUser,
                                                                 KavloAppControlListDelegate* delegate,
                                                                 ExecutorPtr delegateQueue,
                                                                 KavloAppControlListOptions options) {
    return std::shared_ptr<KavloAppControlList>(new KavloAppControlList(
        std::move(settings), std::move(kavloUser), delegate, std::move(delegateQueue), std::move(options)));
}

KavloAppControlList::KavloAppControlList(std::shared_ptr<Settings> settings, std::shared_ptr<KavloUser> kavloUser,
                                         KavloAppControlListDelegate* delegate, ExecutorPtr delegateQueue,
                                         KavloAppControlListOptions options)
    : settings_(std::move(settings)),
      user_(std::move(kavloUser)),
      delegate_(delegate),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : ExecutorPtr(MainQueue::shared())),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      taskQueue_(DispatchQueue::create("appControlListQueue")) {}

KavloAppControlList::~KavloAppControlList() {
    taskQueue_->shutdown();
    if (fetchTimer_) fetchTimer_->cancel();
    if (socket_) {
        socket_->setDelegate(nullptr, nullptr);
        socket_->disconnect();
    }
}

bool KavloAppControlList::shouldExemptAppIdentifier(const std::string& identifier) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exemptedAppIdentifers_.count(identifier) > 0;
}

std::vector<int> KavloAppControlList::interceptPorts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<int>(interceptPortList_.begin(), interceptPortList_.end());
}

OptError KavloAppControlList::connectionError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionError_;
}

void KavloAppControlList::setupAppExemptions() { startFetch(); }

void KavloAppControlList::sync() { startFetch(); }

void KavloAppControlList::startFetch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
    }
    std::weak_ptr<KavloAppControlList> weak = weak_from_this();
    taskQueue_->post([weak] {
        if (auto self = weak.lock()) self->fetchAppControlList();
    });
}

void KavloAppControlList::setRequestUpdateBlock(RequestUpdateBlock block) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncUpdate_ = std::move(block);
}

double KavloAppControlList::nextSyncInterval() {
    const bool hasProfile = user_ && !user_->allKavloProfiles().empty();
    std::lock_guard<std::mutex> lock(mutex_);
    double interval = kDefaultInterval;
    if (exemptedAppIdentifers_.empty() && hasProfile) interval = kNoListInterval;
    else if (connectionError_) interval = kErrorInterval;
    return std::max(0.0, lastSyncTime_ + interval - clock_->absoluteNow());
}

void KavloAppControlList::requestUpdate() {
    RequestUpdateBlock block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block = syncUpdate_;
    }
    if (block) block(this);
}

Error KavloAppControlList::error(int code) { return Error(kErrorDomain, code); }

bool KavloAppControlList::isAcceptablePort(std::string_view valueText, int* port) {
    auto v = ascii::parseDecimal<std::uint64_t>(valueText);
    if (!v || *v < 1 || *v > 65535) return false;
    const int p = static_cast<int>(*v);
    for (int reserved : kReservedPorts) {
        if (p == reserved) return false;
    }
    if (port) *port = p;
    return true;
}

std::optional<KavloAppControlList::ParsedList> KavloAppControlList::parseList(std::string_view text) {
    ParsedList list;
    for (std::string_view raw : splitLines(text)) {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        const auto comma = line.find(',');
        if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view key = trimmed(line.substr(0, comma));
        const std::string_view value = trimmed(line.substr(comma + 1));
        if (key == "interceptPort") {
            int port = 0;
            if (isAcceptablePort(value, &port)) list.ports.insert(port);
            else log::info("AppControlList: extra port skipped: ", std::string(value));
        } else if (key == "exemptAppId") {
            list.exemptIdentifiers.insert(std::string(value));
        }
    }
    return list;
}

void KavloAppControlList::fetchAppControlList() {
    if (socket_) {
        requestUpdate();
        return;
    }
    const auto url = URL::parse(settings_->filterURL());
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->portOrDefault() == 0) {
        log::info("Error connecting to fetch app control list:", "bad filter address");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastSyncTime_ = clock_->absoluteNow();
            connectionError_ = Error::make(kURLErrorDomain, urlerror::kBadURL, "unsupported URL");
        }
        requestUpdate();
        return;
    }
    socket_ = AsyncSocket::create(nullptr, nullptr, options_.ioContext, clock_);
    socket_->setDelegate(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), taskQueue_);
    filterHost_ = url->host();
    const std::uint16_t port = url->portOrDefault();
    log::verbose("AppControlList: connecting to ", url->host(), ", port ", port);

    // A fetch that stalls anywhere (a body read has no time-out of its own) ends here.
    std::weak_ptr<KavloAppControlList> weak = weak_from_this();
    const AsyncSocket* fetchSocket = socket_.get();
    fetchTimer_ = clock_->callAfter(options_.fetchTimeout, taskQueue_, [weak, fetchSocket] {
        auto self = weak.lock();
        if (!self || self->socket_.get() != fetchSocket) return;
        log::info("AppControlList: fetch timed out");
        self->failFetch(Error::make(kURLErrorDomain, urlerror::kTimedOut, "The request timed out."));
    });

    if (auto e = socket_->connectToHost(url->host(), port, kConnectTimeout)) {
        log::info("Error connecting to fetch app control list:", e->localizedDescription());
        endFetch();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastSyncTime_ = clock_->absoluteNow();
            connectionError_ = *e;
        }
        requestUpdate();
    }
}

void KavloAppControlList::socketDidConnectToHost(AsyncSocket& socket, const std::string&, std::uint16_t) {
    if (&socket != socket_.get()) return;
    KavloProfilePtr profile;
    {
        auto profiles = user_ ? user_->allKavloProfiles() : std::vector<KavloProfilePtr>{};
        if (!profiles.empty()) profile = profiles.front();
    }
    const auto token = profile ? profile->token() : std::nullopt;
    if (!token || token->empty()) return failFetch(error(kNoProfileOrToken));

    const auto url = URL::parse(settings_->filterURL() + "/0" + *token);
    if (!url) return failFetch(error(kNoProfileOrToken));
    HTTPMessage request = HTTPMessage::initRequestWithMethod("GET", *url, kHTTPVersion1_1);
    request.setHeaderField("Host", url->authority());
    request.setHeaderField("Accept", "text/plain");
    options_.protocol->setSideListFields(request, FilterServerProtocol::kAppControlListPath);
    log::verbose("AppControlList: URL:", url->absoluteString());

    if (url->scheme() == "https") socket_->startTLS(TlsSettings::makeClient(filterHost_, options_.caFile));
    socket_->writeData(request.messageData(), kWriteTimeout, kTagRequest);
    socket_->readDataToData(kCRLF, kHeaderReadTimeout, kFirstLineMaximum, kTagHeader);
}

void KavloAppControlList::socketDidReadData(AsyncSocket& socket, Data data, long tag) {
    if (&socket != socket_.get()) return;
    if (tag == kTagHeader) incomingHeaderData(data);
    else if (tag == kTagBody) incomingBodyData(data);
}

void KavloAppControlList::incomingHeaderData(const Data& data) {
    if (!response_) response_ = HTTPMessage::initEmptyResponse(options_.limits);
    if (!response_->appendData(data)) {
        log::verbose("AppControlList: reply header refused: ", response_->failureReason());
        return failFetch(error(kBadHeader));
    }
    if (!response_->isHeaderComplete()) {
        socket_->readDataToData(kCRLF, kHeaderReadTimeout, options_.limits.maxLineLength, kTagHeader);
        return;
    }
    bodyFraming_ = HTTPBodyFraming::forResponse(*response_, "GET",
                                                HTTPBodyFraming::Limits::fromHeaderLimits(options_.limits, true));
    if (bodyFraming_.hasFailed()) return failBody();
    readBody();
}

void KavloAppControlList::readBody() {
    const auto next = bodyFraming_.nextRead(kChunkReadMaximum);
    if (!readBodyPiece(*socket_, next, kTagBody)) bodyComplete();
}

void KavloAppControlList::incomingBodyData(const Data& data) {
    std::string payload;
    bodyFraming_.consume(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &payload);
    if (bodyFraming_.hasFailed()) return failBody();
    responseData_.insert(responseData_.end(), payload.begin(), payload.end());
    readBody();
}

void KavloAppControlList::failBody() {
    switch (bodyFraming_.failure()) {
    case HTTPBodyFraming::Failure::kBodyTooLarge:
        return failFetch(Error::make(kURLErrorDomain, urlerror::kDataLengthExceedsMaximum, "The reply is too long."));
    case HTTPBodyFraming::Failure::kBadChunkSize:
        return failFetch(error(kBadChunkSize));
    case HTTPBodyFraming::Failure::kBadChunkEnd:
        return failFetch(error(kBadChunkEnd));
    case HTTPBodyFraming::Failure::kBadFraming:
        return failFetch(error(kBadLengthOrList));
    default:
        return failFetch(error(kBadHeader));
    }
}

void KavloAppControlList::bodyComplete() {
    if (responseData_.size() <= kMinimumBody) {
        log::info("AppControlList: ", std::string(responseData_.begin(), responseData_.end()), " (too short)");
        return failFetch(error(kTooShort));
    }
    const Data body = std::move(responseData_);
    updateWithData(body);
}

void KavloAppControlList::updateWithData(const Data& body) {
    const std::string text(body.begin(), body.end());
    log::info("App control list fetched");
    log::verbose("app control list: ", text);
    auto parsed = parseList(text);
    endFetch();
    if (!parsed) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastSyncTime_ = clock_->absoluteNow();
            connectionError_ = error(kBadLengthOrList);
        }
        requestUpdate();
        return;
    }
    bool portsChanged;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
        portsChanged = parsed->ports != interceptPortList_;
        interceptPortList_ = std::move(parsed->ports);
        exemptedAppIdentifers_ = std::move(parsed->exemptIdentifiers);
        connectionError_.reset();
    }
    if (portsChanged && delegate_) {
        auto* delegate = delegate_;
        delegateQueue_->post([delegate] { delegate->portListDidChange(); });
    }
    requestUpdate();
}

void KavloAppControlList::failFetch(Error e) {
    endFetch();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
        connectionError_ = std::move(e);
    }
    requestUpdate();
}

void KavloAppControlList::endFetch() {
    closeFetchSocket(socket_, fetchTimer_);
    response_.reset();
    responseData_.clear();
    bodyFraming_ = {};
}

void KavloAppControlList::socketDidDisconnect(AsyncSocket& socket, const OptError& e) {
    if (&socket != socket_.get()) return;
    log::verbose("AppControlList: socket disconnected will error ", e ? e->localizedDescription() : std::string("none"));
    // A body without length ends with the server's orderly close.
    if (response_ && response_->isHeaderComplete() && bodyFraming_.kind() == HTTPBodyFraming::Kind::kToClose &&
        (!e || e->code == urlerror::kNetworkConnectionLost)) {
        bodyFraming_.peerClosed();
        if (bodyFraming_.isComplete()) return bodyComplete();
    }
    // Any other drop records nothing: the held lists stay and the cadence decides the retry.
    endFetch();
    requestUpdate();
}

}  // namespace kavlo
