#include "service/KavloService/Proxy/SideLists/KavloSNIFetch.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/TextLines.h"
#include "platform/base/AsciiText.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"

namespace kavlo {

namespace {

constexpr std::size_t kFirstLineMaximum = 10000;
// The wait reaches its cap at this many minutes; the counters stop growing there.
constexpr std::int64_t kBackoffCapMinutes = static_cast<std::int64_t>(SNISyncStatus::kMaximumWait / 60);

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

double SNISyncStatus::backoffWait() const { return std::min(static_cast<double>(backoff) * 60.0, kMaximumWait); }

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
                                                     std::shared_ptr<const AccountView> account,
                                                     std::shared_ptr<KavloDirectAccessCache> directAccessCache,
                                                     KavloSNIFetchOptions options) {
    return std::shared_ptr<KavloSNIFetch>(
        new KavloSNIFetch(std::move(settings), std::move(account), std::move(directAccessCache), std::move(options)));
}

KavloSNIFetch::KavloSNIFetch(std::shared_ptr<Settings> settings, std::shared_ptr<const AccountView> account,
                             std::shared_ptr<KavloDirectAccessCache> directAccessCache, KavloSNIFetchOptions options)
    : settings_(std::move(settings)),
      account_(std::move(account)),
      directAccessCache_(std::move(directAccessCache)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      taskQueue_(DispatchQueue::create("sniCacheQueue")) {}

KavloSNIFetch::~KavloSNIFetch() {
    taskQueue_->shutdown();
    exchange_.reset();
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
    MutexLock lock(mutex_);
    syncUpdate_ = std::move(block);
}

double KavloSNIFetch::nextSyncInterval() {
    const AbsoluteTime now = clock_->absoluteNow();
    MutexLock lock(mutex_);
    if (profileSyncStatus_.empty()) return kRefreshInterval;
    const SNISyncStatus& first = profileSyncStatus_.front().status;
    const AbsoluteTime due = first.lastSyncTime + (first.isFailing() ? first.backoffWait() : kRefreshInterval);
    const double interval = std::max(0.0, due - now);
    if (now - lastSyncTime_ + interval <= kMinimumSyncSpacing) return kMinimumSyncSpacing;
    return interval;
}

void KavloSNIFetch::sync() {
    {
        MutexLock lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
    }
    update();
}

std::vector<SNISyncStatus> KavloSNIFetch::profileSyncStatus() const {
    MutexLock lock(mutex_);
    std::vector<SNISyncStatus> out;
    out.reserve(profileSyncStatus_.size());
    for (const auto& entry : profileSyncStatus_) out.push_back(entry.status);
    return out;
}

AbsoluteTime KavloSNIFetch::lastSyncTime() const {
    MutexLock lock(mutex_);
    return lastSyncTime_;
}

bool KavloSNIFetch::isFetching() const {
    MutexLock lock(mutex_);
    return fetching_;
}

void KavloSNIFetch::requestUpdate() {
    RequestUpdateBlock block;
    {
        MutexLock lock(mutex_);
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

// --- The status list ------------------------------------------------------------------------

void KavloSNIFetch::rebuildStatusList() {
    // The mapped profiles, each once, in the order of their first user.
    std::vector<std::pair<std::string, std::optional<std::string>>> collected;
    if (account_) {
        for (const auto& [uidText, identifier] : account_->profileUIDMapping()) {
            (void)identifier;
            const auto uid = ascii::parseDecimal<std::int64_t>(uidText);
            if (!uid) continue;
            const auto profile = account_->profileFactsForUID(*uid);
            if (!profile) continue;
            const auto& id = profile->identifier;
            if (!id || id->empty()) continue;
            const bool seen =
                std::any_of(collected.begin(), collected.end(), [&](const auto& c) { return c.first == *id; });
            if (!seen) collected.emplace_back(*id, profile->token);
        }
    }

    std::vector<std::string> stale;
    {
        MutexLock lock(mutex_);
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
    KAVLO_ASSERT_ON(taskQueue_);
    if (exchange_) return;
    const AbsoluteTime now = clock_->absoluteNow();
    for (std::size_t i = 0;; ++i) {
        Entry entry;
        {
            MutexLock lock(mutex_);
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
    const auto url = URL::parse(settings_->filterURL());
    OptError failure = HTTPExchange::checkURL(url);
    std::optional<URL> listURL;
    if (!failure) {
        // A token that does not make a URL (outside text) is as good as none.
        const auto& token = entry.status.token;
        if (token && !token->empty()) listURL = URL::parse(settings_->filterURL() + "/0" + *token);
        if (!listURL) failure = Error(kFetchErrorDomain, kNoToken);
    }
    if (failure) {
        log::error("SNIFetch: SNI cache connect error:", failure->localizedDescription());
        MutexLock lock(mutex_);
        const auto index = indexOfSerial(entry.serial);
        if (index >= 0) {
            auto& s = profileSyncStatus_[static_cast<std::size_t>(index)].status;
            s.recordFailure();
            s.lastSyncTime = now;
        }
        return false;
    }

    // The status code is not looked at: any complete body long enough is the list.
    HTTPExchangeRequest r =
        options_.sideListRequest(*listURL, FilterServerProtocol::kSniWhitelistPath, kFirstLineMaximum);
    r.message.setHeaderField(kWhitelistField, "1");
    log::verbose("SNIFetch: URL:", listURL->absoluteString(), "\n", fieldsForLog(r.message));
    exchange_ = options_.makeExchange(taskQueue_, clock_);
    fetchSerial_ = entry.serial;
    {
        MutexLock lock(mutex_);
        fetching_ = true;
    }
    std::weak_ptr<KavloSNIFetch> weak = weak_from_this();
    const HTTPExchange* fetch = exchange_.get();
    exchange_->send(std::move(r), [weak, fetch](HTTPExchangeResult result) {
        auto self = weak.lock();
        if (self && self->exchange_.get() == fetch) self->fetchDidEnd(std::move(result));
    });
    return true;
}

// --- The exchange ---------------------------------------------------------------------------

void KavloSNIFetch::fetchDidEnd(HTTPExchangeResult result) {
    KAVLO_ASSERT_ON(taskQueue_);
    using Failure = HTTPExchangeFailure;
    switch (result.failure) {
        case Failure::kNone:
            if (result.body.size() <= kMinimumBody) {
                log::info("SNIFetch: Whitelist: ", result.body, " (too short)");
                return updateProfile(std::nullopt, error(kTooShort));
            }
            log::verbose("SNIFetch: Whitelist: ", result.body);
            return updateProfile(std::move(result.body), std::nullopt);
        case Failure::kNotStarted:
            log::error("SNIFetch: SNI cache connect error:", result.error->localizedDescription());
            return updateProfile(std::nullopt, result.error);
        case Failure::kTimedOut:
            log::info("SNIFetch: fetch timed out");
            return updateProfile(std::nullopt, result.error);
        case Failure::kBadHeader: return updateProfile(std::nullopt, error(kBadHeader));
        case Failure::kBadBody:
            switch (result.framingFailure) {
                case HTTPBodyFraming::Failure::kBadFraming: return updateProfile(std::nullopt, error(kBadLength));
                case HTTPBodyFraming::Failure::kBadChunkSize: return updateProfile(std::nullopt, error(kBadChunkSize));
                case HTTPBodyFraming::Failure::kBadChunkEnd: return updateProfile(std::nullopt, error(kBadChunkEnd));
                default:
                    // Over a bound: the body, a chunk or trailer line, the number of trailer lines.
                    return updateProfile(std::nullopt, Error::make(kURLErrorDomain, urlerror::kDataLengthExceedsMaximum,
                                                                   "The reply is too long."));
            }
        default: break;
    }
    log::error("SNIFetch: Disconnect with error: ",
               result.error ? result.error->localizedDescription() : std::string("(null)"));
    // Nothing is recorded: the profile stays due, and the next sync (at least 30 s on) retries.
    endFetch();
    requestUpdate();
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
        MutexLock lock(mutex_);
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
    exchange_.reset();
    fetchSerial_ = 0;
    MutexLock lock(mutex_);
    fetching_ = false;
}

}  // namespace kavlo
