#pragma once

// The per-profile lists of TLS server names that the filter server lets pass untouched, fetched
// for every child profile mapped to a local user and handed to the direct-access cache, where
// the TLS interception decision consults them.
//
// One fetch at a time, on the serial queue "sniCacheQueue", which also receives the socket's
// events. A list is fetched again 8 hours after its last success; a failed fetch waits 1, 1, 2,
// 3, 5 ... minutes (Fibonacci), never more than 6 hours. A drop before an outcome (refused
// connection, failed TLS, a close mid-reply) records nothing: the profile stays due for the next
// sync, which never comes within 30 s of the one before.
//
// Every input is bounded: header lines, chunk-size and trailer lines, the body held in memory,
// and the whole fetch runs under one overall time-out on the injected clock (a failure with
// back-off), so a server that stalls mid-body cannot hold the one fetch slot for ever.
//
// The status list is changed only on the task queue and read elsewhere under a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
class KavloDirectAccessCache;
class AccountView;
class Settings;

// The fetch state of one mapped profile.
struct SNISyncStatus {
    static constexpr double kMaximumWait = 21600;  // 6 hours

    std::string profileid;
    std::optional<std::string> token;  // refreshed from the profile at every update
    AbsoluteTime lastSyncTime = 0;     // last success or recorded failure; 0 when new
    std::int64_t failCount = 0;        // 0 after a success
    std::int64_t backoff = 0;          // minutes to wait while failCount is not 0

    bool isFailing() const { return failCount != 0; }
    // backoff minutes, at most 6 hours.
    double backoffWait() const;
    // One more failure: the Fibonacci step. Once the wait has reached its cap the counters stop
    // growing, so weeks of failures never overflow them.
    void recordFailure();
};

using KavloSNIFetchOptions = FilterFetchOptions;

class KavloSNIFetch : public SyncProtocol, public std::enable_shared_from_this<KavloSNIFetch> {
public:
    static constexpr const char* kFetchErrorDomain = "SNIFetchError";
    static constexpr const char* kErrorDomain = "SNIErrorDomain";
    enum ErrorCode : int {
        kNoToken = 101,  // in kFetchErrorDomain
        kBadHeader = 1000,
        kBadLength = 1001,
        kBadChunkSize = 1002,
        kBadChunkEnd = 1003,
        kTooShort = 1004,
        kNotText = 1005,  // the body is not UTF-8
    };
    static constexpr double kRefreshInterval = 28800;  // 8 hours after a success
    static constexpr double kMinimumSyncSpacing = 30;
    static constexpr std::size_t kMinimumBody = 128;  // a body this long or shorter is refused
    static constexpr const char* kWhitelistField = "Kavlo-Sniwhitelist";

    static std::shared_ptr<KavloSNIFetch> create(std::shared_ptr<Settings> settings,
                                                 std::shared_ptr<const AccountView> account,
                                                 std::shared_ptr<KavloDirectAccessCache> directAccessCache,
                                                 KavloSNIFetchOptions options);
    ~KavloSNIFetch() override;
    KavloSNIFetch(const KavloSNIFetch&) = delete;
    KavloSNIFetch& operator=(const KavloSNIFetch&) = delete;

    // Queues the rebuild of the status list from the mapped profiles, then starts the next due
    // fetch; returns at once. Called after every login attempt and every mapping change.
    void update();

    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    // Seconds until the first status of the list is due (8 hours with none), but never a sync
    // within 30 s of the last one.
    double nextSyncInterval() override;
    void sync() override;

    // A copy, in list order: never fetched first (newest at the front), failing ones where they
    // were, then the fetched ones in the order of their last success.
    std::vector<SNISyncStatus> profileSyncStatus() const;
    AbsoluteTime lastSyncTime() const;
    // A fetch holds the one socket.
    bool isFetching() const;

    // The pieces of a list body: split at every line-break character; none when the body is not
    // UTF-8.
    static std::optional<std::vector<std::string>> namesFromBody(std::string_view body);

    std::shared_ptr<DispatchQueue> taskQueue() const { return taskQueue_; }

private:
    // A status with the serial that tells it apart from a later one of the same profile.
    struct Entry {
        SNISyncStatus status;
        std::uint64_t serial = 0;
    };

    KavloSNIFetch(std::shared_ptr<Settings> settings, std::shared_ptr<const AccountView> account,
                  std::shared_ptr<KavloDirectAccessCache> directAccessCache, KavloSNIFetchOptions options);

    void rebuildStatusList();
    void checkAndUpdateSNICache();
    // Starts the fetch of the entry; false (failure recorded) when it cannot start.
    bool startFetch(const Entry& entry, AbsoluteTime now);
    void fetchDidEnd(HTTPExchangeResult result);
    // Records the outcome of the current fetch (a body or an error), ends it and walks again.
    void updateProfile(std::optional<std::string> body, OptError error);
    // Lets go of the exchange (and with it the socket).
    void endFetch();
    void requestUpdate();
    // The entry with that serial, under the lock; -1 when gone.
    std::ptrdiff_t indexOfSerial(std::uint64_t serial) const REQUIRES(mutex_);
    static Error error(int code);

    const std::shared_ptr<Settings> settings_;
    const std::shared_ptr<const AccountView> account_;
    const std::shared_ptr<KavloDirectAccessCache> directAccessCache_;
    const KavloSNIFetchOptions options_;
    const ClockPtr clock_;
    const std::shared_ptr<DispatchQueue> taskQueue_;

    // Task queue only.
    std::shared_ptr<HTTPExchange> exchange_;
    std::uint64_t fetchSerial_ = 0;  // the entry being fetched
    std::uint64_t nextSerial_ = 1;

    mutable Mutex mutex_;  // the fields below
    std::vector<Entry> profileSyncStatus_ GUARDED_BY(mutex_);
    bool fetching_ GUARDED_BY(mutex_) = false;
    AbsoluteTime lastSyncTime_ GUARDED_BY(mutex_) = 0;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(mutex_);
};

}  // namespace kavlo
