#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "common/TextLines.h"
#include "platform/base/AsciiText.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"

namespace kavlo {

namespace {

constexpr std::size_t kFirstLineMaximum = 1024;

}  // namespace

std::shared_ptr<KavloAppControlList> KavloAppControlList::create(std::shared_ptr<Settings> settings,
                                                                 std::shared_ptr<const AccountView> account,
                                                                 KavloAppControlListDelegate* delegate,
                                                                 ExecutorPtr delegateQueue,
                                                                 KavloAppControlListOptions options) {
    return std::shared_ptr<KavloAppControlList>(new KavloAppControlList(
        std::move(settings), std::move(account), delegate, std::move(delegateQueue), std::move(options)));
}

KavloAppControlList::KavloAppControlList(std::shared_ptr<Settings> settings, std::shared_ptr<const AccountView> account,
                                         KavloAppControlListDelegate* delegate, ExecutorPtr delegateQueue,
                                         KavloAppControlListOptions options)
    : settings_(std::move(settings)),
      account_(std::move(account)),
      delegate_(delegate),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : ExecutorPtr(MainQueue::shared())),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      taskQueue_(DispatchQueue::create("appControlListQueue")) {}

KavloAppControlList::~KavloAppControlList() {
    taskQueue_->shutdown();
    exchange_.reset();
}

bool KavloAppControlList::shouldExemptAppIdentifier(const std::string& identifier) const {
    MutexLock lock(mutex_);
    return exemptedAppIdentifers_.count(identifier) > 0;
}

std::vector<int> KavloAppControlList::interceptPorts() const {
    MutexLock lock(mutex_);
    return std::vector<int>(interceptPortList_.begin(), interceptPortList_.end());
}

OptError KavloAppControlList::connectionError() const {
    MutexLock lock(mutex_);
    return connectionError_;
}

void KavloAppControlList::setupAppExemptions() { startFetch(); }

void KavloAppControlList::sync() { startFetch(); }

void KavloAppControlList::startFetch() {
    {
        MutexLock lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
    }
    std::weak_ptr<KavloAppControlList> weak = weak_from_this();
    taskQueue_->post([weak] {
        if (auto self = weak.lock()) self->fetchAppControlList();
    });
}

void KavloAppControlList::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(mutex_);
    syncUpdate_ = std::move(block);
}

double KavloAppControlList::nextSyncInterval() {
    const bool hasProfile = account_ && !account_->allProfileFacts().empty();
    MutexLock lock(mutex_);
    double interval = kDefaultInterval;
    if (exemptedAppIdentifers_.empty() && hasProfile) interval = kNoListInterval;
    else if (connectionError_) interval = kErrorInterval;
    return std::max(0.0, lastSyncTime_ + interval - clock_->absoluteNow());
}

void KavloAppControlList::requestUpdate() {
    RequestUpdateBlock block;
    {
        MutexLock lock(mutex_);
        block = syncUpdate_;
    }
    if (block) block(this);
}

Error KavloAppControlList::error(int code) { return Error(kErrorDomain, code); }

void KavloAppControlList::fetchAppControlList() {
    KAVLO_ASSERT_ON(taskQueue_);
    if (exchange_) {
        // The list asked for may differ from the one under way (a port change, a redirector back):
        // one more fetch runs when this one ends, however many were asked for meanwhile.
        fetchAgain_ = true;
        return;
    }
    const auto url = URL::parse(settings_->filterURL());
    if (auto e = HTTPExchange::checkURL(url)) {
        log::info("Error connecting to fetch app control list:", "bad filter address");
        {
            MutexLock lock(mutex_);
            lastSyncTime_ = clock_->absoluteNow();
            connectionError_ = std::move(*e);
        }
        requestUpdate();
        return;
    }
    std::optional<std::string> token;
    {
        auto profiles = account_ ? account_->allProfileFacts() : std::vector<ProfileFacts>{};
        if (!profiles.empty()) token = profiles.front().token;
    }
    const auto listURL = token && !token->empty() ? URL::parse(settings_->filterURL() + "/0" + *token) : std::nullopt;
    if (!listURL) return failFetch(error(kNoProfileOrToken));

    HTTPExchangeRequest r =
        options_.sideListRequest(*listURL, FilterServerProtocol::kAppControlListPath, kFirstLineMaximum);
    log::verbose("AppControlList: URL:", listURL->absoluteString());
    exchange_ = options_.makeExchange(taskQueue_, clock_);
    log::verbose("AppControlList: connecting to ", url->host(), ", port ", url->portOrDefault());
    std::weak_ptr<KavloAppControlList> weak = weak_from_this();
    const HTTPExchange* fetch = exchange_.get();
    exchange_->send(std::move(r), [weak, fetch](HTTPExchangeResult result) {
        auto self = weak.lock();
        if (self && self->exchange_.get() == fetch) self->fetchDidEnd(std::move(result));
    });
}

void KavloAppControlList::fetchDidEnd(HTTPExchangeResult result) {
    KAVLO_ASSERT_ON(taskQueue_);
    using Failure = HTTPExchangeFailure;
    switch (result.failure) {
        case Failure::kNone:
            if (result.body.size() <= kMinimumBody) {
                log::info("AppControlList: ", result.body, " (too short)");
                return failFetch(error(kTooShort));
            }
            return updateWithData(result.body);
        case Failure::kNotStarted:
            log::info("Error connecting to fetch app control list:", result.error->localizedDescription());
            return failFetch(*result.error);
        case Failure::kTimedOut: log::info("AppControlList: fetch timed out"); return failFetch(*result.error);
        case Failure::kBadHeader: return failFetch(error(kBadHeader));
        case Failure::kBadBody:
            switch (result.framingFailure) {
                case HTTPBodyFraming::Failure::kBodyTooLarge: return failFetch(*result.error);
                case HTTPBodyFraming::Failure::kBadChunkSize: return failFetch(error(kBadChunkSize));
                case HTTPBodyFraming::Failure::kBadChunkEnd: return failFetch(error(kBadChunkEnd));
                case HTTPBodyFraming::Failure::kBadFraming: return failFetch(error(kBadLengthOrList));
                default: return failFetch(error(kBadHeader));
            }
        default: break;
    }
    log::verbose("AppControlList: socket disconnected will error ",
                 result.error ? result.error->localizedDescription() : std::string("none"));
    // Any other drop records nothing: the held lists stay and the cadence decides the retry.
    endFetch();
    requestUpdate();
}

void KavloAppControlList::updateWithData(const std::string& text) {
    log::info("App control list fetched");
    log::verbose("app control list: ", text);
    auto parsed = parseList(text);
    endFetch();
    if (!parsed) {
        {
            MutexLock lock(mutex_);
            lastSyncTime_ = clock_->absoluteNow();
            connectionError_ = error(kBadLengthOrList);
        }
        requestUpdate();
        return;
    }
    bool portsChanged;
    {
        MutexLock lock(mutex_);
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
        MutexLock lock(mutex_);
        lastSyncTime_ = clock_->absoluteNow();
        connectionError_ = std::move(e);
    }
    requestUpdate();
}

void KavloAppControlList::endFetch() {
    exchange_.reset();
    if (!fetchAgain_) return;
    fetchAgain_ = false;
    startFetch();
}

}  // namespace kavlo
