#pragma once

// The network the machine is on, as the rest of the service needs it: whether the filter host
// can be reached, which public IPv4 address the filter server sees us coming from (it decides a
// profile's network exemption) and whether we sit behind a captive portal (then redirection
// stops so the user can sign in).
//
// Two requests per fetch, one after the other through one HTTPExchange on the injected clock,
// each redirect shown to a hook that decides. The public address comes only from a verified HTTPS answer of the
// filter host: over plain http a hotspot the child controls could name an exempt address and so
// switch filtering off. The plain-http request is kept as the captive-portal probe: a portal
// answers it with a redirect off the filter server's domain or with its own page. Its answer
// never sets the address, and counts only when the verified request also fails at the
// connection or TLS level: any authenticated answer proves there is no portal. While the portal
// lasts both are tried again every minute.
//
// State is kept in the secure store under "CINFO" and restored at creation, all but the portal
// state, which the first fetch decides afresh. All work runs on the
// serial queue "connectionQueue"; delegate reports come from there. The readers may be called
// from any thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/reachability/Reachability.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class FilterServerProtocol;
class KavloDevice;
class AccountView;
class PersistentData;
class HTTPExchange;
class Regex;
class Settings;
struct HTTPExchangeResult;

class KavloConnectionDelegate {
public:
    virtual ~KavloConnectionDelegate() = default;
    virtual void didEnterCaptivePortal() {}
    virtual void didExitCaptivePortal() {}
    // Sent before publicIP() takes the new value.
    virtual void didDetectPublicIPChange() {}
    virtual void didConnectToInternet() {}
    virtual void didDisconnectFromInternet() {}
    virtual void didFetchKavloConnection() {}
};

struct KavloConnectionOptions {
    // Builds the side-list fields and the authentication hash (required).
    std::shared_ptr<FilterServerProtocol> protocol;
    // Null: the system's monitor for Settings::reachabilityHost().
    ReachabilityPtr reachability;
    ClockPtr clock;               // null: the system clock
    std::string caFile;           // extra trust anchors (KAVLO_CA_FILE)
    double requestTimeout = 5;    // seconds to connect, on the clock
    double resourceTimeout = 10;  // seconds for a whole request (and each of its steps), on the clock
};

class KavloConnection : public SyncProtocol, public std::enable_shared_from_this<KavloConnection> {
public:
    static constexpr const char* kConnectionKey = "CINFO";
    static constexpr const char* kPublicIPKey = "PBIP";
    static constexpr const char* kSyncTimeKey = "STIME";
    static constexpr const char* kCaptivePortalKey = "CPRT";
    // Fetch periods, seconds.
    static constexpr double kCaptivePortalInterval = 60;
    static constexpr double kErrorInterval = 30;
    static constexpr double kDefaultInterval = 600;

    // Restores "CINFO" (not the portal state), makes the exchange and starts the reachability monitor. The delegate
    // (the service object) outlives the connection; it may be null.
    static std::shared_ptr<KavloConnection> create(std::shared_ptr<KavloDevice> kavloDevice,
                                                   std::shared_ptr<const AccountView> account,
                                                   std::shared_ptr<PersistentData> persistentData,
                                                   std::shared_ptr<Settings> settings,
                                                   KavloConnectionDelegate* delegate, KavloConnectionOptions options);
    ~KavloConnection() override;
    KavloConnection(const KavloConnection&) = delete;
    KavloConnection& operator=(const KavloConnection&) = delete;

    std::optional<std::string> publicIP() const;
    bool inCaptivePortal() const { return captivePortal_.load(); }
    // Reachability::kUnknown until the monitor's first report, then 0 or non-zero.
    int reachable() const { return reachable_.load(); }
    OptError connectionError() const;
    AbsoluteTime lastSyncTime() const { return lastSyncTime_.load(); }
    bool connectionInProgress() const { return connectionInProgress_.load(); }
    void setDelegate(KavloConnectionDelegate* delegate) { delegate_.store(delegate); }
    const std::shared_ptr<DispatchQueue>& taskQueue() const { return queue_; }

    // SyncProtocol.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    // 60 s behind a captive portal, else 30 s after a failed fetch, else 600 s, from the last
    // sync; 0 when due.
    double nextSyncInterval() override;
    // Records the time and starts a fetch on the queue (none while one runs).
    void sync() override;

    // What an answer body says about the address: the quoted value after "My-IP" : ", which
    // counts only as a dotted quad.
    enum class AddressField { kAbsent, kInvalid, kValid };
    static AddressField publicIPInText(std::string_view text, std::string* address);
    static bool isDottedQuad(std::string_view text);
    // The last two labels of a host name; an address literal stays whole.
    static std::string baseDomain(std::string_view host);

private:
    // The quoted value after "My-IP" : " (a constant: valid unless the regex engine fails).
    static const Regex& addressExpression();
    enum class Verdict { kUnknown, kCaptive, kNotCaptive };
    struct Fetch;

    KavloConnection(std::shared_ptr<KavloDevice> kavloDevice, std::shared_ptr<const AccountView> account,
                    std::shared_ptr<PersistentData> persistentData, std::shared_ptr<Settings> settings,
                    KavloConnectionDelegate* delegate, KavloConnectionOptions options);
    void restore();
    void startReachabilityNotifier();
    void reachabilityChanged(int status);
    void fetchConnectionInfo();
    void probeCaptivePortal(std::shared_ptr<Fetch> fetch);
    void fetchPublicIP(std::shared_ptr<Fetch> fetch);
    void finishFetch(std::shared_ptr<Fetch> fetch);
    Verdict probeVerdict(const HTTPExchangeResult& result, bool redirectedAway) const;
    void requestUpdate();

    const std::shared_ptr<KavloDevice> kavloDevice_;
    const std::shared_ptr<const AccountView> account_;
    const std::shared_ptr<PersistentData> persistentData_;
    const std::shared_ptr<Settings> settings_;
    const KavloConnectionOptions options_;
    const ClockPtr clock_;
    const std::shared_ptr<DispatchQueue> queue_;
    std::atomic<KavloConnectionDelegate*> delegate_;
    std::shared_ptr<HTTPExchange> exchange_;
    ReachabilityPtr reachability_;

    mutable Mutex mutex_;
    std::optional<std::string> publicIP_ GUARDED_BY(mutex_);
    OptError connectionError_ GUARDED_BY(mutex_);
    RequestUpdateBlock syncUpdate_ GUARDED_BY(mutex_);

    std::atomic<bool> captivePortal_{false};
    std::atomic<int> reachable_{Reachability::kUnknown};
    std::atomic<AbsoluteTime> lastSyncTime_{0};
    std::atomic<bool> connectionInProgress_{false};
};

}  // namespace kavlo
