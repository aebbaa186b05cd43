#pragma once

// The kernel-extension back end of the traffic redirector: makes sure the extension is loaded,
// connects to its control "com.kavlo.driver", hands it the lists as signed command blocks
// through socket options, reads its version, and keeps the connection alive from the scheduler
// (60 s while connected, 10 s after a failure). Transitions (reachable, unreachable) go to the
// delegate on its queue.
//
// Every exchange runs on "driverQueue". List changes are fire-and-forget and coalesced: each
// kind of list keeps only its latest value until the queue sends it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/redirect/KernelControl.h"
#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"

namespace kavlo {

class KavloDriver : public KavloRedirector, public std::enable_shared_from_this<KavloDriver> {
public:
    // `lastError` codes.
    enum ErrorCode : std::int64_t {
        kConnected = 0,
        kResolveFailed = 1,  // the control name did not resolve to an id
        kConnectFailed = 2,
        kSocketFailed = 3,
        kCounterFailed = 4,  // reading the extension's counter failed
        kStatusFailed = 5,   // reading the status record failed
        kNotAttempted = 6,
        kLoadRefused = 7,  // the loader ended with status 27
        kLoadFailed = 8,   // the loader ended with any other failure
    };

    static constexpr const char* kControlName = "com.kavlo.driver";
    static constexpr const char* kExtensionPath = "/Library/Kavlo/Extension/KavloKernelPoC.kext";
    static constexpr double kConnectedInterval = 60;
    static constexpr double kRetryInterval = 10;
    static constexpr int kLoaderRefusedStatus = 27;

    struct Options {
        KernelControlOptions control;
        std::string controlName = kControlName;
        // The 20-byte constant shared with the extension (secret KAVLO_KEXT_CONSTANT).
        std::string constant;
        KavloDriverDelegate* delegate = nullptr;
        ExecutorPtr delegateQueue;  // default: MainQueue::shared()
        ClockPtr clock;             // default: Clock::system()
    };

    // Null, with `error`, when the constant is not 20 bytes. Connects nothing yet: the first
    // exchange or sync does.
    static std::shared_ptr<KavloDriver> create(Options options, OptError* error = nullptr);
    ~KavloDriver() override;
    KavloDriver(const KavloDriver&) = delete;
    KavloDriver& operator=(const KavloDriver&) = delete;

    // Clear (nullptr) only on the delegate's queue; a queued notice re-checks it when it runs.
    void setDelegate(KavloDriverDelegate* delegate) { delegate_.store(delegate); }

    // KavloRedirector
    std::optional<KavloDriverStatus> status() override;
    void statusAsync(StatusCompletion completion) override;
    void interceptUsersWithInterceptDataList(InterceptDataList list) override;
    void retire() override;
    void exemptPIDsWithInterceptDataList(InterceptDataList list) override;
    void exemptDestinationIPsWithInterceptDataList(InterceptDataList list) override;
    // The extension's exempt list holds IPv4 addresses only.
    void exemptDestinationIPv6Addresses(std::vector<IPv6Address> addresses) override;
    void waitUntilIdle() override;

    // SyncProtocol: one connection attempt.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    std::int64_t lastError() const { return lastError_.load(); }
    // The counter the next block's digest will use.
    std::uint32_t hashCount() const { return hashCount_.load(); }
    AbsoluteTime lastSyncTime() const { return lastSyncTime_.load(); }

private:
    explicit KavloDriver(Options options);

    // On taskQueue_.
    void establishDriverConnection();
    std::int64_t loadKavloKext();
    void sendBlock(int option, const InterceptDataList& list);
    std::optional<KavloDriverStatus> readStatus();
    void incrementHash();
    void postTransition(bool reachable);

    void scheduleSend();
    void sendPending();

    Options options_;
    KernelControl control_;  // only on taskQueue_
    ClockPtr clock_;
    ExecutorPtr delegateQueue_;
    DispatchQueuePtr taskQueue_;
    std::atomic<KavloDriverDelegate*> delegate_;

    Mutex mutex_;
    std::optional<InterceptDataList> pendingUsers_ GUARDED_BY(mutex_);
    std::optional<InterceptDataList> pendingPIDs_ GUARDED_BY(mutex_);
    std::optional<InterceptDataList> pendingDestinations_ GUARDED_BY(mutex_);
    bool sendQueued_ GUARDED_BY(mutex_) = false;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(mutex_);

    std::atomic<std::int64_t> lastError_{kNotAttempted};
    std::atomic<std::uint32_t> hashCount_{0xffffffffu};
    std::atomic<double> lastSyncTime_{0};
    std::atomic<bool> retired_{false};
};

}  // namespace kavlo
