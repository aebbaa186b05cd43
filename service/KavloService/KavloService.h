#pragma once

// The composition root of the filtering service: sets up the log, builds every component in a
// fixed order, hands each the components it needs, adds the periodic ones to the one scheduler
// and watches the system events. `start` brings the scheduler to life. The object lives as long
// as the process and is the delegate of most components: its handlers keep the redirector's
// lists in step with the account, the network and the redirector, and announce every change of
// the service's state to the applications.
//
// Handlers run on the queue of the component that reports (only the user switch moves to the
// main queue) and take no lock of their own; list rebuilds are fire-and-forget.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/base/Value.h"
#include "platform/device/DeviceInfo.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"
#include "platform/reachability/Reachability.h"
#include "platform/session/ConsoleUser.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Host/Edition.h"
#include "service/KavloService/Host/KavloUpdate.h"
#include "service/KavloService/Host/UserSwitchDetection.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"
#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"
#include "service/KavloService/ScreenTime/ScreenTime.h"

namespace kavlo {

class Deployment;
class DispatchQueue;
class DistributedNotificationCenter;
class ErrorPages;
class HTTPFilterResponseContext;
class HTTPServer;
class HTTPUIResponseContext;
class KavloBGAppFilterCache;
class KavloDevice;
class KavloDirectAccessCache;
class PersistentData;
class SSLConnectionManager;
class HTTPSCertificateStore;
class KavloEDM;
class EDMProtocol;
class FirefoxCertificate;
class FilterServerProtocol;
class KavloSNIFetch;
class ParentMode;
class SleepWatch;
class SyncScheduler;
class SystemEvents;
class WebServices;
class WSManager;

// The service's announcements, distributed notifications without object or user info.
// The state changed: filtering, connectivity, login, registration, redirector, update or notifier.
// (The filter responders name it kKavloStatusChangeNotificationName.)
inline constexpr const char* kKavloStatusChangeNotification = "com.kavlo.KavloService.statusChanged";
// A step of the login and registration chain began or ended (the control application's progress).
inline constexpr const char* kKavloStatusChangeUINotification = "com.kavlo.KavloService.statusUIChanged";
// The name the system event of a removed local account stands for.
inline constexpr const char* kSystemUserRemovedNotification = "com.apple.UserWasRemovedNotification";

// What the service takes from its surroundings; each default is the real system's. Tests
// replace what they must control.
struct KavloServiceEnvironment {
    ExecutorPtr mainQueue;                 // default: MainQueue::shared()
    ClockPtr clock;                        // default: Clock::system()
    ConsoleUserPtr consoleUser;            // default: sd-login
    DeviceInfoPtr deviceInfo;              // default: /sys and /etc
    LocalAccountsPtr localAccounts;        // default: the deployment's account files
    KavloRedirectorPtr redirector;         // default: the back end KAVLO_REDIRECTOR chooses
    ReachabilityPtr reachability;          // default: the system's monitor of the reachability host
    std::shared_ptr<WSManager> wsManager;  // default: WSManager::sharedInstance()
    // Sets up the process-wide log (the service's mask, the console and the rolling file).
    bool setUpLogging = true;
};

class LockApplicationControl;
class KavloService : public KavloConnectionDelegate,
                     public KavloUserDelegate,
                     public KavloDriverDelegate,
                     public KavloUpdateDelegate,
                     public SettingsDelegate,
                     public KavloAppControlListDelegate,
                     public UserSwitchDelegate {
public:
    // The secure store's owner name and the service's files below the deployment's root.
    static constexpr const char* kAppName = "KavloService";
    static constexpr const char* kLogFolder = "/var/log/Kavlo";
    static constexpr const char* kLogBaseName = "KavloService";
    static constexpr const char* kPlainStoreFile = "/Library/Kavlo/Service/kavlo_service.data";
    static constexpr const char* kKeychainFolder = "/Library/Kavlo/Keychains";
    static constexpr unsigned kLogMaxFiles = 7;
    static constexpr std::uint64_t kLogMaxBytes = 10485760;
    static constexpr double kLogRollSeconds = 86400;

    // Builds the object graph of `edition`. No failure stops it: a component that cannot be made
    // stays absent and every later use of it is skipped.
    KavloService(const Deployment& deployment, Edition edition, KavloServiceEnvironment environment);
    // The newer edition (KavloServiceRest.cpp).
    explicit KavloService(const Deployment& deployment, KavloServiceEnvironment environment = {});
    // The newer edition's descriptor: REST back end over `bridge` (none: the process's bridge).
    static Edition dravikEdition(std::shared_ptr<WSManager> bridge = nullptr);
    ~KavloService() override;
    KavloService(const KavloService&) = delete;
    KavloService& operator=(const KavloService&) = delete;

    // Starts the listeners and the scheduler, hands the redirector its lists once (the state
    // restored from the store is otherwise enforced only at the first event) and marks the
    // service running. Once only.
    void start();
    // Sets the account back end up (the newer edition: the REST client library from the
    // deployment settings), once (start does it first).
    void setUpWebServices();
    const Edition& edition() const { return edition_; }
    bool isRunning() const { return running_.load(); }
    // Writes what the store holds now and flushes the log (on SIGTERM, before exit). Not on a
    // component's queue.
    void flush();

    // Starts the device-management client's command polling when the account is signed in with
    // an active device (once that client exists).
    void startKavloEDM();
    void buildKavloEDM(const Deployment& deployment);

    // Handlers of the system events (on the main queue).
    // The account checks its user maps; a change comes back as didMapKavloProfile(none, 0).
    void systemUserChangeNotificationReceived(const std::vector<uid_t>& removedUids);
    // Replays the stored device-management profiles (once that client exists).
    void systemTimeChangeNotificationReceived();

    // The redirector's lists (see ServiceWiring). Fire-and-forget: the redirector applies them on
    // its own queue; the filter server's name is resolved on a queue of the service's own.
    void setupInterceptUsers();
    void setupExemptProcesses();
    void sendEmptyInterceptList();
    void setupExemptDestinations();
    // Waits until the list work queued so far (a rebuild waiting behind an address change on the
    // connectivity monitor's queue, a name resolution) has reached the redirector. For tests;
    // not on those queues.
    void waitForPendingLists();

    // KavloConnectionDelegate
    void didEnterCaptivePortal() override;
    void didExitCaptivePortal() override;
    void didDetectPublicIPChange() override;
    void didConnectToInternet() override;
    void didDisconnectFromInternet() override;
    void didFetchKavloConnection() override;
    // KavloUserDelegate
    void didMapKavloProfile(const KavloProfilePtr& profile, std::int64_t uid) override;
    void didAddKavloProfiles(const std::vector<KavloProfilePtr>& profiles) override;
    void didBeginLogin() override;
    void didLoginWithError(const OptError& error) override;
    void didBeginFetchMDMProfile() override;
    void didFetchProfileWithError(const OptError& error) override;
    void didBeginCheckin() override;
    void didCheckinWithError(const OptError& error) override;
    void didBeginDeviceMigration() override;
    void didMigrateDeviceWithError(const OptError& error) override;
    void didBeginRegisterDevice() override;
    void didRegisterDeviceWithError(const OptError& error) override;
    void didReceiveExemptedNetworksList() override;
    void wasDeviceDeleted() override;
    // The device-management client's reports (it sends them once it exists): a screen-time
    // configuration or override configuration and its identifier, received or removed, and a
    // forced sync.
    void didReceiveScreenTimeConfiguration(const Value& configuration, const std::string& identifier);
    void didReceiveScreenTimeOverridesConfiguration(const Dictionary& configuration, const std::string& identifier);
    void didRemoveScreenTimeConfiguration(const Value& configuration, const std::string& identifier);
    void didRemoveScreenTimeOverridesConfiguration(const Dictionary& configuration, const std::string& identifier);
    void didReceiveForceSyncNotification();
    // KavloDriverDelegate
    void driverDidBecomeReachable() override;
    void driverDidBecomeUnreachable() override;
    // KavloUpdateDelegate
    void didChangeUpdateStatus() override;
    // SettingsDelegate
    void didUpdateSendDiagnostics(bool allowed) override;
    void didUpdateNotifier(bool shown) override;
    // KavloAppControlListDelegate
    void portListDidChange() override;
    // UserSwitchDelegate: logs on the main queue; a switch to a user refreshes screen time
    // kScreenTimeRefreshDelay seconds later (on the injected clock).
    void didUserSwitch(const std::optional<std::string>& userName) override;
    static constexpr double kScreenTimeRefreshDelay = 10;

    const std::shared_ptr<Settings>& settings() const { return settings_; }
    const std::shared_ptr<SyncScheduler>& scheduler() const { return scheduler_; }
    const std::shared_ptr<PersistentData>& persistentData() const { return persistentData_; }
    const std::shared_ptr<KavloUser>& kavloUser() const { return kavloUser_; }
    const std::shared_ptr<KavloEDM>& kavloEDM() const { return kavloEDM_; }
    const std::shared_ptr<UserSwitchDetection>& userSwitchDetection() const { return userSwitchDetection_; }
    const std::shared_ptr<ScreenTime>& screenTime() const { return screenTime_; }
    const std::shared_ptr<KavloDevice>& kavloDevice() const { return kavloDevice_; }
    const std::shared_ptr<AccountBackend>& accountBackend() const { return accountBackend_; }
    // The newer edition's back end; none in the older (KavloServiceRest.cpp).
    std::shared_ptr<WebServices> webServices() const;
    const std::shared_ptr<KavloDirectAccessCache>& directAccessCache() const { return directAccessCache_; }
    const std::shared_ptr<KavloBGAppFilterCache>& bgFilterCache() const { return bgFilterCache_; }
    const std::shared_ptr<SSLConnectionManager>& sslManager() const { return sslManager_; }
    // None without the filter server's protocol (KAVLO_FILTER_PROOF_CONSTANT unset).
    const std::shared_ptr<KavloSNIFetch>& sniCacheUpdater() const { return sniCacheUpdater_; }
    const std::shared_ptr<HTTPSCertificateStore>& certStore() const { return certStore_; }
    const std::shared_ptr<FirefoxCertificate>& firefoxCertificate() const { return firefoxCertificate_; }
    const std::shared_ptr<KavloConnection>& kavloConnection() const { return kavloConnection_; }
    const std::shared_ptr<DistributedNotificationCenter>& notificationCenter() const { return notificationCenter_; }
    const KavloRedirectorPtr& kavloDriver() const { return kavloDriver_; }
    const std::shared_ptr<KavloUpdate>& softwareUpdate() const { return softwareUpdate_; }
    const std::shared_ptr<KavloAppControlList>& appControlList() const { return appControlList_; }
    const std::shared_ptr<HTTPServer>& httpServer() const { return httpServer_; }
    const std::shared_ptr<ParentMode>& parentMode() const { return parentMode_; }
    // What every control connection's responder is given.
    const std::shared_ptr<HTTPUIResponseContext>& controlContext() const { return controlContext_; }
    // True when the packet-filter back end was chosen (the kernel-extension one otherwise).
    bool usesPacketFilter() const { return usesPacketFilter_; }

private:
    KavloService(const Deployment& deployment, std::pair<Edition, KavloServiceEnvironment> parts);
    void setUpLogging(const Deployment& deployment);
    // The construction steps, in the order the constructor runs them.
    void buildStores(const Deployment& deployment);
    void buildCertificateStore(const Deployment& deployment, const LocalAccountsPtr& accounts);
    void buildAccount(const Deployment& deployment, const LocalAccountsPtr& accounts);
    void buildAccountBackend(const Deployment& deployment);
    void buildConnectivity(const Deployment& deployment);
    void buildUserSwitchDetection(const Deployment& deployment);
    void buildScreenTime(const Deployment& deployment);
    // The lock application's control, once the notification center exists.
    void buildLockControl(const Deployment& deployment);
    void buildParentMode();
    void buildRedirector(const Deployment& deployment);
    void buildProxyComponents(const Deployment& deployment);
    void buildUpdater(const Deployment& deployment);
    void buildHTTPServer(const Deployment& deployment);
    void buildScheduler();
    void buildNotifications(const Deployment& deployment);
    // The three listeners with their configurations and responder contexts.
    void setupHTTPServer(const Deployment& deployment);
    // "com.kavlo.KavloService.statusChanged" to the applications and, in-process, the filter
    // responders; "com.kavlo.KavloService.statusUIChanged" to the applications.
    void announceStatusChanged();
    void announceStatusUIChanged();
    // The mapped profiles may have changed: the SNI allow lists follow.
    void updateSNICache();
    // ScreenTime.updateData.
    void updateScreenTimeData();
    void observeSystemEvents(const Deployment& deployment);

    const Edition edition_;
    KavloServiceEnvironment environment_;
    // Main-queue tasks hold it weakly; it goes first when the service does. Destroy the service
    // on the main queue's thread, or once that queue has stopped.
    std::shared_ptr<KavloService*> alive_;
    std::atomic<bool> running_{false};
    // Set once every component exists: reports that come earlier change no list.
    std::atomic<bool> constructed_{false};

    std::shared_ptr<Settings> settings_;
    LocalAccountsPtr localAccounts_;
    std::shared_ptr<SyncScheduler> scheduler_;
    std::shared_ptr<PersistentData> persistentData_;
    std::shared_ptr<KavloUser> kavloUser_;
    std::shared_ptr<KavloEDM> kavloEDM_;
    std::shared_ptr<EDMProtocol> edmReports_;  // forwards the client's reports to the service queue
    std::shared_ptr<UserSwitchDetection> userSwitchDetection_;
    std::shared_ptr<ScreenTime> screenTime_;
    // logind over the bus, for screen time and the lock application's session.
    LoginSessionsPtr loginSessions_;
    std::shared_ptr<LockApplicationControl> lockControl_;
    std::shared_ptr<KavloDevice> kavloDevice_;
    std::shared_ptr<AccountBackend> accountBackend_;
    // The back end's one set-up, made by buildAccountBackend and run by setUpWebServices.
    std::function<void()> backendSetUp_;
    std::shared_ptr<KavloDirectAccessCache> directAccessCache_;
    std::shared_ptr<KavloBGAppFilterCache> bgFilterCache_;
    std::shared_ptr<SSLConnectionManager> sslManager_;
    std::shared_ptr<KavloSNIFetch> sniCacheUpdater_;
    std::shared_ptr<HTTPSCertificateStore> certStore_;
    std::shared_ptr<FirefoxCertificate> firefoxCertificate_;
    std::shared_ptr<FilterServerProtocol> filterProtocol_;
    std::shared_ptr<KavloConnection> kavloConnection_;
    bool usesPacketFilter_ = true;
    KavloRedirectorPtr kavloDriver_;
    std::shared_ptr<KavloUpdate> softwareUpdate_;
    std::shared_ptr<KavloAppControlList> appControlList_;
    std::shared_ptr<ErrorPages> errorPages_;
    std::shared_ptr<HTTPFilterResponseContext> filterContext_;
    std::shared_ptr<HTTPUIResponseContext> controlContext_;
    std::shared_ptr<HTTPServer> httpServer_;
    // Resolves the filter server's name for the destination exemptions (it blocks).
    std::shared_ptr<DispatchQueue> listQueue_;
    std::shared_ptr<DistributedNotificationCenter> notificationCenter_;
    std::uint64_t statusObserver_ = 0;
    // The main queue, dropping what is still queued once the service is gone.
    ExecutorPtr serviceQueue_;
    std::unique_ptr<SystemEvents> systemEvents_;
    ConsoleUserPtr consoleUser_;
    std::shared_ptr<ParentMode> parentMode_;
    std::unique_ptr<SleepWatch> sleepWatch_;
};

}  // namespace kavlo
