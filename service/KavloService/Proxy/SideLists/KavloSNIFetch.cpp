#include "service/KavloService/Proxy/SideLists/KavloSNIFetch.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/TextLines.h"
#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"
#include "platform/net/TlsSettings.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Base/FetchSocket.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"

namespace kavlo {

namespace {

constexpr double kConnectTimeout = 30;
constexpr double kWriteTimeout = 30;
constexpr double kHeaderReadTimeout = 30;
constexpr std::size_t kFirstLineMaximum = 10000;
constexpr std::size_t kChunkReadMaximum = 1048576;
// The wait reaches its cap at this many minutes; the counters stop growing there.
constexpr std::int64_t kBackoffCapMinutes = static_cast<std::int64_t>(SNISyncStatus::kMaximumWait / 60);

const Data kCRLF = {'\r', '\n'};

std::string fieldsForLog(const HTTPMessage& request) {
    std::string out;
    for (const auto& field : request.allHeaderFields()) {
        // The hash is good for a while to anyone who sees it: kept out of the log.
        if (field.name == FilterServerProtocol::kAuthenticationHashField) continue;
        out += field.name + ": " + field.value + "\n";
    }
    return out;
}

}  // namespace

double SNISyncStatus::backoffWait() const {
    return std::min(static_cast<double>(backoff) * 60.0, kMaximumWait);
}

void SNISyncStatus::recordFailure() {
    if (failCount == 0) {
        failCount = 1;
        backoff = 1;
        return;
    }
    if (backoff >= kBackoffCapMinutes) return;
    const std::int64_t previous = failCount;
    failCount = failCount + backoff;
    backoff = previous;
}

std::shared_ptr<KavloSNIFetch> KavloSNIFetch::create(std::shared_ptr<Settings> settings,
                                                     std::shared_ptr<KavloUser> kavloUser,
                                                     std::shared_ptr<KavloDirectAccessCache> directAccessCache,
                                                     KavloSNIFetchOptions options) {
    return std::shared_ptr<KavloSNIFetch>(new KavloSNIFetch(std::move(settings), std::move(kavloUser),
                                                            std::move(directAccessCache), std::move(options)));
}

KavloSNIFetch::KavloSNIFetch(std::shared_ptr<Settings> settings, std::shared_ptr<KavloUser> kavloUser,
                             std::shared_ptr<KavloDirectAccessCache> directAccessCache, KavloSNIFetchOptions options)
    : settings_(std::move(settings)),
      user_(std::move(kavloUser)),
      directAccessCache_(std::move(directAccessCache)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      taskQueue_(DispatchQueue::create("sniCacheQueue")) {}

KavloSNIFetch::~KavloSNIFetch() {
    taskQueue_->shutdown();
    if (fetchTimer_) fetchTimer_->cancel();
    if (socket_) {
        socket_->setDelegate(nullptr, nullptr);
        socket_->disconnect();
    }
}

void KavloSNIFetch::update() {
    std::weak_ptr<KavloSNIFetch> weak = weak_from_this();
    taskQueue_->post([weak] {
        if (auto self = weak.lock()) {
            self->rebuildStatusList();
            self->checkAndUpdateSNICache();
        }
    });
}

void KavloSNIFetch::setRequestUpdateBlock(RequestUpdateBlock block) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncUpdate_ = std::move(block);
}

double KavloSNIFetch::nextSyncInterval() {
    const AbsoluteTime now = clock_->absoluteNow();
    std::lock_guard<std::mutex> lock(mutex_);
    if (profileSyncStatus_.empty()) return kRefreshInterval;
    const SNISyncStatus& first = profileSyncStatus_.front().status;
    const AbsoluteTime due =
        first.lastSyncTime + (first.isFailing() ? first.backoffWait() : kRefreshInterval);
    const double interval = std::max(0.0, due - now);
    if (now - lastSyncTime_ + interval <= kMinimumSyncSpacing) return kMinimumSyncSpacing;
    return interval;
}

void KavloSNIFetch::sync() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
    }
    update();
}

std::vector<SNISyncStatus> KavloSNIFetch::profileSyncStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SNISyncStatus> out;
    out.reserve(profileSyncStatus_.size());
    for (const auto& entry : profileSyncStatus_) out.push_back(entry.status);
    return out;
}

AbsoluteTime KavloSNIFetch::lastSyncTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSyncTime_;
}

bool KavloSNIFetch::isFetching() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetching_;
}

void KavloSNIFetch::requestUpdate() {
    RequestUpdateBlock block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block = syncUpdate_;
    }
    if (block) block(this);
}

Error KavloSNIFetch::error(int code) { return Error(kErrorDomain, code); }

std::ptrdiff_t KavloSNIFetch::indexOfSerial(std::uint64_t serial) const {
    for (std::size_t i = 0; i < profileSyncStatus_.size(); ++i) {
        if (profileSyncStatus_[i].serial == serial) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::optional<std::vector<std::string>> KavloSNIFetch::namesFromBody(std::string_view text) {
    if (!isStrictUTF8(text)) return std::nullopt;
    std::vector<std::string> out;
    for (std::string_view line : splitLines(text)) out.emplace_back(line);
    return out;
}

// --- The status list ------------------------------------------------------------------------

void KavloSNIFetch::rebuildStatusList() {
    // The mapped profiles, each once, in the order of their first user.
    std::vector<std::pair<std::string, std::optional<std::string>>> collected;
    if (user_) {
        for (const auto& [uidText, identifier] : user_->allKavloProfileUIDMapping()) {
            (void)identifier;
            const auto uid = ascii::parseDecimal<std::int64_t>(uidText);
            if (!uid) continue;
            const auto profile = user_->kavloProfileForUID(*uid);
            if (!profile) continue;
            const auto id = profile->identifier();
            if (!id || id->empty()) continue;
            const bool seen = std::any_of(collected.begin(), collected.end(),
                                          [&](const auto& c) { return c.first == *id; });
            if (!seen) collected.emplace_back(*id, profile->token());
        }
    }

    std::vector<std::string> stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry> kept;
        for (auto& entry : profileSyncStatus_) {
            auto it = std::find_if(collected.begin(), collected.end(),
                                   [&](const auto& c) { return c.first == entry.status.profileid; });
            if (it == collected.end()) {
                stale.push_back(entry.status.profileid);
                continue;
            }
            // A new token is used at the next due fetch; it does not make the profile due.
            entry.status.token = it->second;
            collected.erase(it);
            kept.push_back(std::move(entry));
        }
        for (auto& [id, token] : collected) {
            Entry entry;
            entry.status.profileid = id;
            entry.status.token = std::move(token);
            entry.serial = nextSerial_++;
            kept.insert(kept.begin(), std::move(entry));
        }
        profileSyncStatus_ = std::move(kept);
    }
    for (const auto& id : stale) {
        log::verbose("SNIFetch: profile no longer mapped: ", id);
        if (directAccessCache_) directAccessCache_->removeSNICacheForProfileID(id);
    }
}

void KavloSNIFetch::checkAndUpdateSNICache() {
    if (socket_) return;
    const AbsoluteTime now = clock_->absoluteNow();
    for (std::size_t i = 0;; ++i) {
        Entry entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (i >= profileSyncStatus_.size()) break;
            entry = profileSyncStatus_[i];
        }
        const SNISyncStatus& s = entry.status;
        if (s.isFailing()) {
            if (now < s.lastSyncTime + s.backoffWait()) continue;
        } else if (s.lastSyncTime + kRefreshInterval > now) {
            // The healthy ones sit in the order they are due: nothing behind this one is.
            break;
        }
        if (startFetch(entry, now)) return;
    }
    requestUpdate();
}

bool KavloSNIFetch::startFetch(const Entry& entry, AbsoluteTime now) {
    OptError failure;
    const auto url = URL::parse(settings_->filterURL());
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->portOrDefault() == 0) {
        failure = Error::make(kURLErrorDomain, urlerror::kBadURL, "unsupported URL");
    } else {
        socket_ = AsyncSocket::create(nullptr, nullptr, options_.ioContext, clock_);
        socket_->setDelegate(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), taskQueue_);
        socket_->setUserData(std::make_shared<std::uint64_t>(entry.serial));
        fetchSerial_ = entry.serial;
        filterHost_ = url->host();
        failure = socket_->connectToHost(url->host(), url->portOrDefault(), kConnectTimeout);
    }
    if (failure) {
        log::error("SNIFetch: SNI cache connect error:", failure->localizedDescription());
        endFetch();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto index = indexOfSerial(entry.serial);
        if (index >= 0) {
            auto& s = profileSyncStatus_[static_cast<std::size_t>(index)].status;
            s.recordFailure();
            s.lastSyncTime = now;
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fetching_ = true;
    }
    // A fetch that stalls anywhere (a body read has no time-out of its own) ends here.
    std::weak_ptr<KavloSNIFetch> weak = weak_from_this();
    const AsyncSocket* fetchSocket = socket_.get();
    fetchTimer_ = clock_->callAfter(options_.fetchTimeout, taskQueue_, [weak, fetchSocket] {
        auto self = weak.lock();
        if (!self || self->socket_.get() != fetchSocket) return;
        log::info("SNIFetch: fetch timed out");
        self->updateProfile(std::nullopt, Error::make(kURLErrorDomain, urlerror::kTimedOut, "The request timed out."));
    });
    return true;
}

// --- The exchange ---------------------------------------------------------------------------

void KavloSNIFetch::socketDidConnectToHost(AsyncSocket& socket, const std::string&, std::uint16_t) {
    if (&socket != socket_.get()) return;
    std::optional<std::string> token;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto index = indexOfSerial(fetchSerial_);
        if (index >= 0) token = profileSyncStatus_[static_cast<std::size_t>(index)].status.token;
    }
    if (!token || token->empty()) return updateProfile(std::nullopt, Error(kFetchErrorDomain, kNoToken));
    // A token that does not make a URL (outside text) is as good as none.
    const auto url = URL::parse(settings_->filterURL() + "/0" + *token);
    if (!url) return updateProfile(std::nullopt, Error(kFetchErrorDomain, kNoToken));

    HTTPMessage request = HTTPMessage::initRequestWithMethod("GET", *url, kHTTPVersion1_1);
    request.setHeaderField("Host", url->authority());
    request.setHeaderField("Accept", "text/plain");
    options_.protocol->setSideListFields(request, FilterServerProtocol::kSniWhitelistPath);
    request.setHeaderField(kWhitelistField, "1");
    log::verbose("SNIFetch: URL:", url->absoluteString(), "\n", fieldsForLog(request));

    if (url->scheme() == "https") socket_->startTLS(TlsSettings::makeClient(filterHost_, options_.caFile));
    socket_->writeData(request.messageData(), kWriteTimeout, kTagRequest);
    socket_->readDataToData(kCRLF, kHeaderReadTimeout, kFirstLineMaximum, kTagHeader);
}

void KavloSNIFetch::socketDidReadData(AsyncSocket& socket, Data data, long tag) {
    if (&socket != socket_.get()) return;
    if (tag == kTagHeader) incomingHeaderData(data);
    else incomingBodyData(data);
}

void KavloSNIFetch::incomingHeaderData(const Data& data) {
    if (!response_) response_ = HTTPMessage::initEmptyResponse(options_.limits);
    if (!response_->appendData(data)) {
        log::verbose("SNIFetch: reply header refused: ", response_->failureReason());
        return updateProfile(std::nullopt, error(kBadHeader));
    }
    if (!response_->isHeaderComplete()) {
        socket_->readDataToData(kCRLF, kHeaderReadTimeout, options_.limits.maxLineLength, kTagHeader);
        return;
    }
    // The status code is not looked at: any complete body long enough is the list.
    bodyFraming_ = HTTPBodyFraming::forResponse(*response_, "GET",
                                                HTTPBodyFraming::Limits::fromHeaderLimits(options_.limits, true));
    if (bodyFraming_.hasFailed()) return failBody();
    readBody();
}

void KavloSNIFetch::readBody() {
    const auto next = bodyFraming_.nextRead(kChunkReadMaximum);
    long tag = kTagBody;
    switch (bodyFraming_.state()) {
    case HTTPBodyFraming::State::kChunkSize: tag = kTagChunkSize; break;
    case HTTPBodyFraming::State::kChunkData: tag = kTagChunkData; break;
    case HTTPBodyFraming::State::kChunkEnd: tag = kTagChunkEnd; break;
    case HTTPBodyFraming::State::kTrailer: tag = kTagTrailer; break;
    default: break;
    }
    if (!readBodyPiece(*socket_, next, tag)) bodyComplete();
}

void KavloSNIFetch::incomingBodyData(const Data& data) {
    bodyFraming_.consume(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &responseData_);
    if (bodyFraming_.hasFailed()) return failBody();
    readBody();
}

void KavloSNIFetch::failBody() {
    log::verbose("SNIFetch: reply body refused: ", bodyFraming_.failureReason());
    switch (bodyFraming_.failure()) {
    case HTTPBodyFraming::Failure::kBadFraming:
        return updateProfile(std::nullopt, error(kBadLength));
    case HTTPBodyFraming::Failure::kBadChunkSize:
        return updateProfile(std::nullopt, error(kBadChunkSize));
    case HTTPBodyFraming::Failure::kBadChunkEnd:
        return updateProfile(std::nullopt, error(kBadChunkEnd));
    default:
        // Over a bound: the body, a chunk or trailer line, the number of trailer lines.
        return updateProfile(std::nullopt, Error::make(kURLErrorDomain, urlerror::kDataLengthExceedsMaximum,
                                                       "The reply is too long."));
    }
}

void KavloSNIFetch::bodyComplete() {
    if (responseData_.size() <= kMinimumBody) {
        log::info("SNIFetch: Whitelist: ", responseData_, " (too short)");
        return updateProfile(std::nullopt, error(kTooShort));
    }
    log::verbose("SNIFetch: Whitelist: ", responseData_);
    std::string body = std::move(responseData_);
    updateProfile(std::move(body), std::nullopt);
}

void KavloSNIFetch::updateProfile(std::optional<std::string> body, OptError e) {
    const std::uint64_t serial = fetchSerial_;
    endFetch();

    std::optional<std::vector<std::string>> names;
    if (body) {
        names = namesFromBody(*body);
        // Not a list: a failure, so the stored names stay and the fetch is retried.
        if (!names) e = error(kNotText);
    }

    std::optional<std::string> profileid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto index = indexOfSerial(serial);
        if (index >= 0) {
            const AbsoluteTime now = clock_->absoluteNow();
            auto it = profileSyncStatus_.begin() + index;
            if (e) {
                it->status.recordFailure();
                it->status.lastSyncTime = now;
            } else {
                it->status.failCount = 0;
                it->status.backoff = 0;
                it->status.lastSyncTime = now;
                profileid = it->status.profileid;
                Entry done = std::move(*it);
                profileSyncStatus_.erase(it);
                profileSyncStatus_.push_back(std::move(done));
            }
        }
    }
    if (e) {
        log::verbose("SNIFetch: fetch failed: ", e->domain, " ", e->code);
    } else if (profileid) {
        // Handed over outside the lock: the cache takes its own.
        if (directAccessCache_) directAccessCache_->cacheAllowedSNIDomainList(*names, *profileid);
        log::verbose("SNIFetch: Updated SNICache for ", *profileid);
    }
    // Else the profile was unmapped while its list was on the way: the outcome is dropped.
    checkAndUpdateSNICache();
}

void KavloSNIFetch::endFetch() {
    closeFetchSocket(socket_, fetchTimer_);
    fetchSerial_ = 0;
    response_.reset();
    responseData_.clear();
    bodyFraming_ = {};
    std::lock_guard<std::mutex> lock(mutex_);
    fetching_ = false;
}

void KavloSNIFetch::socketDidDisconnect(AsyncSocket& socket, const OptError& e) {
    // A later fetch's socket is left alone.
    if (&socket != socket_.get()) return;
    // A body without length ends with the server's orderly close.
    if (response_ && response_->isHeaderComplete() && bodyFraming_.kind() == HTTPBodyFraming::Kind::kToClose &&
        (!e || e->code == urlerror::kNetworkConnectionLost)) {
        bodyFraming_.peerClosed();
        if (bodyFraming_.isComplete()) return bodyComplete();
    }
    log::error("SNIFetch: Disconnect with error: ", e ? e->localizedDescription() : std::string("(null)"));
    // Nothing is recorded: the profile stays due, and the next sync (at least 30 s on) retries.
    endFetch();
    requestUpdate();
}

}  // namespace kavlo
