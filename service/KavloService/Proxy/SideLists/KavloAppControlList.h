#pragma once

// The account's application control list from the filter server: which applications are exempt
// from filtering and which extra TCP ports are redirected to the plain listener.
//
// One fetch at a time, on the serial queue "appControlListQueue"; socket events arrive there.
// The held lists change only when a good list is applied and survive every failure. The
// readers (shouldExemptAppIdentifier, interceptPorts) take a lock, never the queue, so they do
// not wait behind a fetch.
//
// Every input is bounded: header lines, chunk-size and trailer lines, the body held in memory,
// and the whole fetch runs under one overall time-out on the injected clock, so a server that
// stalls mid-body cannot stop every later refresh.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/HTTPExchange.h"
#include "service/KavloService/Base/SyncProtocol.h"
#include "service/KavloService/Proxy/SideLists/FilterFetchOptions.h"

namespace kavlo {

class FilterServerProtocol;
class AccountView;
class Settings;

class KavloAppControlListDelegate {
public:
    virtual ~KavloAppControlListDelegate() = default;
    // The set of extra ports changed; the redirection is to be rebuilt.
    virtual void portListDidChange() = 0;
};

using KavloAppControlListOptions = FilterFetchOptions;

class KavloAppControlList : public SyncProtocol, public std::enable_shared_from_this<KavloAppControlList> {
public:
    static constexpr const char* kErrorDomain = "AppControlListFetchError";
    enum ErrorCode : int {
        kNoProfileOrToken = 101,
        kBadHeader = 102,
        kBadLengthOrList = 103,
        kBadChunkSize = 104,
        kBadChunkEnd = 105,
        kTooShort = 106,
    };
    static constexpr double kNoListInterval = 60;
    static constexpr double kErrorInterval = 3600;
    static constexpr double kDefaultInterval = 86400;
    static constexpr std::size_t kMinimumBody = 128;  // a body this long or shorter is refused

    // The delegate outlives the list. A null delegate queue: the main queue.
    static std::shared_ptr<KavloAppControlList> create(std::shared_ptr<Settings> settings,
                                                       std::shared_ptr<const AccountView> account,
                                                       KavloAppControlListDelegate* delegate, ExecutorPtr delegateQueue,
                                                       KavloAppControlListOptions options);
    ~KavloAppControlList() override;
    KavloAppControlList(const KavloAppControlList&) = delete;
    KavloAppControlList& operator=(const KavloAppControlList&) = delete;

    bool shouldExemptAppIdentifier(const std::string& identifier) const;
    std::vector<int> interceptPorts() const;
    // The error of the last fetch; none after one that applied a list (or ended by a drop).
    OptError connectionError() const;

    // Starts a fetch on the queue; asked for while one is under way, one more runs right after it.
    void setupAppExemptions();
    void sync() override;
    double nextSyncInterval() override;
    void setRequestUpdateBlock(RequestUpdateBlock block) override;

    // A parsed list. An extra port is kept only when its value is a whole decimal number from
    // 1 to 65535 other than the service's own ports; others are skipped.
    struct ParsedList {
        std::set<int> ports;
        std::set<std::string> exemptIdentifiers;
    };
    // None when a line that is not a comment does not split into exactly two fields.
    static std::optional<ParsedList> parseList(std::string_view text);
    static bool isAcceptablePort(std::string_view valueText, int* port);

    std::shared_ptr<DispatchQueue> taskQueue() const { return taskQueue_; }

private:
    KavloAppControlList(std::shared_ptr<Settings> settings, std::shared_ptr<const AccountView> account,
                        KavloAppControlListDelegate* delegate, ExecutorPtr delegateQueue,
                        KavloAppControlListOptions options);

    void startFetch();
    void fetchAppControlList();
    void fetchDidEnd(HTTPExchangeResult result);
    void updateWithData(const std::string& body);
    void failFetch(Error error);
    // Lets go of the exchange (and with it the socket); starts the follow-up fetch if one was asked for.
    void endFetch();
    void requestUpdate();
    static Error error(int code);

    const std::shared_ptr<Settings> settings_;
    const std::shared_ptr<const AccountView> account_;
    KavloAppControlListDelegate* const delegate_;
    const ExecutorPtr delegateQueue_;
    const KavloAppControlListOptions options_;
    const ClockPtr clock_;
    const std::shared_ptr<DispatchQueue> taskQueue_;

    // Task queue only: the fetch under way.
    std::shared_ptr<HTTPExchange> exchange_;
    bool fetchAgain_ = false;  // task queue only: a fetch was asked for while one was under way

    mutable Mutex mutex_;  // the fields below
    RequestUpdateBlock syncUpdate_ GUARDED_BY(mutex_);
    AbsoluteTime lastSyncTime_ GUARDED_BY(mutex_) = 0;
    OptError connectionError_ GUARDED_BY(mutex_);
    std::set<std::string> exemptedAppIdentifers_ GUARDED_BY(mutex_);
    std::set<int> interceptPortList_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
