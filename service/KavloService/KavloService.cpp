#include "service/KavloService/KavloService.h"

#include <unistd.h>

#include <sstream>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/session/SessionEnvironment.h"
#include "platform/session/SleepWatch.h"
#include "platform/session/SystemEvents.h"
#include "service/KavloService/Accounts/KavloThumbnails.h"
#include "service/KavloService/Accounts/ParentMode.h"
#include "service/KavloService/Accounts/ScreenTimeTableCheck.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/EDM/KavloEDM.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Host/ServiceWiring.h"
#include "service/KavloService/Host/SyncScheduler.h"
#include "service/KavloService/Proxy/Caches/KavloBGAppFilterCache.h"
#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "service/KavloService/Proxy/Filtering/ErrorPages.h"
#include "service/KavloService/Proxy/Filtering/HTTPFilterResponse.h"
#include "service/KavloService/Proxy/SideLists/KavloSNIFetch.h"
#include "service/KavloService/Proxy/TLS/FirefoxCertificate.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "service/KavloService/Proxy/TLS/SSLConnectionManager.h"
#include "service/KavloService/ScreenTime/LockApplicationControl.h"

namespace kavlo {

namespace {

std::string uidList(const std::vector<uid_t>& uids) {
    std::ostringstream out;
    for (std::size_t i = 0; i < uids.size(); ++i) out << (i ? ", " : "") << uids[i];
    return out.str();
}

// The main queue, for components that hold the service as a plain pointer and post their reports
// there: a report still queued when the service is gone is dropped. The service is destroyed on
// the main queue's thread (or once it stopped), so the check and the report never race it.
class ServiceQueue : public Executor {
public:
    ServiceQueue(ExecutorPtr queue, std::weak_ptr<KavloService*> alive)
        : queue_(std::move(queue)), alive_(std::move(alive)) {}
    void post(Task task) override {
        queue_->post([alive = alive_, task = std::move(task)] {
            if (alive.lock()) task();
        });
    }
    void postAfter(std::chrono::nanoseconds delay, Task task) override {
        queue_->postAfter(delay, [alive = alive_, task = std::move(task)] {
            if (alive.lock()) task();
        });
    }
    bool isCurrent() const override { return queue_->isCurrent(); }

private:
    ExecutorPtr queue_;
    std::weak_ptr<KavloService*> alive_;
};

}  // namespace

KavloService::KavloService(const Deployment& deployment, Edition edition, KavloServiceEnvironment environment)
    : edition_(std::move(edition)),
      environment_(std::move(environment)),
      alive_(std::make_shared<KavloService*>(this)) {
    if (!environment_.mainQueue) environment_.mainQueue = MainQueue::shared();
    if (!environment_.clock) environment_.clock = Clock::system();
    // Before any component: the user-switch detector may report while the rest is being built.
    serviceQueue_ = std::make_shared<ServiceQueue>(environment_.mainQueue, alive_);

    // Each step is handed what the steps before it built.
    if (environment_.setUpLogging) setUpLogging(deployment);
    buildStores(deployment);
    LocalAccountsPtr accounts = environment_.localAccounts
                                    ? environment_.localAccounts
                                    : LocalAccounts::create(LocalAccountsSources::fromDeployment(deployment));
    localAccounts_ = accounts;
    buildCertificateStore(deployment, accounts);
    buildAccount(deployment, accounts);
    buildConnectivity(deployment);
    buildUserSwitchDetection(deployment);
    buildScreenTime(deployment);
    buildParentMode();
    buildRedirector(deployment);
    buildProxyComponents(deployment);
    buildUpdater(deployment);
    buildHTTPServer(deployment);
    buildScheduler();
    buildNotifications(deployment);
    constructed_ = true;

    log::verbose("SERVICE RESTART! Probable Crash!!!");
}

void KavloService::buildStores(const Deployment& deployment) {
    // The one store.
    PersistentDataOptions storeOptions;
    storeOptions.appName = kAppName;
    storeOptions.filePath = deployment.path(kPlainStoreFile).string();
    storeOptions.keychainDirectory = deployment.path(kKeychainFolder).string();
    storeOptions.keychainPassword = deployment.secret(Deployment::kKeychainPassword).value_or("");
    storeOptions.clock = environment_.clock;
    persistentData_ = std::make_shared<PersistentData>(std::move(storeOptions));

    settings_ = std::make_shared<Settings>(persistentData_, this, deployment);
}

void KavloService::buildCertificateStore(const Deployment& deployment, const LocalAccountsPtr& accounts) {
    const ClockPtr& clock = environment_.clock;
    // A new root has to reach the browsers' own trust stores as well; the installer is made
    // right after the store, so the store reaches it through a holder.
    auto firefoxHolder = std::make_shared<std::weak_ptr<FirefoxCertificate>>();
    HTTPSCertificateStore::Options certOptions;
    certOptions.clock = clock;
    certOptions.firstSeenNamesPerMinute = deployment.firstSeenNamesPerMinute();
    certOptions.newRootHandler = [firefoxHolder](const std::string&) {
        if (auto installer = firefoxHolder->lock()) installer->findAndInject();
    };
    certStore_ = HTTPSCertificateStore::create(deployment, std::move(certOptions));
    firefoxCertificate_ = FirefoxCertificate::create(deployment, accounts, clock);
    *firefoxHolder = firefoxCertificate_;
}

namespace {

// The device-management client reports on its own queue; the service reacts on its own.
class EDMReports : public EDMProtocol {
public:
    EDMReports(ExecutorPtr queue, std::weak_ptr<KavloService*> alive)
        : queue_(std::move(queue)), alive_(std::move(alive)) {}
    void didReceiveScreenTimeConfiguration(const Value& c, const std::string& id) override {
        post([c, id](KavloService& s) { s.didReceiveScreenTimeConfiguration(c, id); });
    }
    void didReceiveScreenTimeOverridesConfiguration(const Dictionary& c, const std::string& id) override {
        post([c, id](KavloService& s) { s.didReceiveScreenTimeOverridesConfiguration(c, id); });
    }
    void didRemoveScreenTimeConfiguration(const Value& c, const std::string& id) override {
        post([c, id](KavloService& s) { s.didRemoveScreenTimeConfiguration(c, id); });
    }
    void didRemoveScreenTimeOverridesConfiguration(const Dictionary& c, const std::string& id) override {
        post([c, id](KavloService& s) { s.didRemoveScreenTimeOverridesConfiguration(c, id); });
    }
    void didReceiveForceSyncNotification() override {
        post([](KavloService& s) { s.didReceiveForceSyncNotification(); });
    }

private:
    void post(std::function<void(KavloService&)> call) {
        std::weak_ptr<KavloService*> alive = alive_;
        queue_->post([alive, call = std::move(call)] {
            if (auto self = alive.lock()) call(**self);
        });
    }
    ExecutorPtr queue_;
    std::weak_ptr<KavloService*> alive_;
};

}  // namespace

void KavloService::buildKavloEDM(const Deployment& deployment) {
    edmReports_ = std::make_shared<EDMReports>(serviceQueue_, alive_);
    KavloEDMOptions options;
    options.clock = environment_.clock;
    options.caFile = deployment.caFile().value_or("");
    // The client identity lives in the certificate store beside the server identities.
    options.importIdentity = [store = certStore_](const std::string& name, const Data& bundle,
                                                  const std::string& password) {
        return store->importBundle(name, bundle, password);
    };
    kavloEDM_ = KavloEDM::create(kavloDevice_, persistentData_, edmReports_, std::move(options));
}

void KavloService::buildAccount(const Deployment& deployment, const LocalAccountsPtr& accounts) {
    kavloDevice_ =
        std::make_shared<KavloDevice>(persistentData_, environment_.deviceInfo, deployment.hashedInterface());

    buildAccountBackend(deployment);
    buildKavloEDM(deployment);

    kavloUser_ = std::make_shared<KavloUser>(kavloDevice_, kavloEDM_, accountBackend_, persistentData_, this, accounts,
                                             environment_.clock, edition_.accountVariant);
    KavloThumbnails::Options thumbnails;
    thumbnails.allowPlainHTTP = kavloUser_->variant()->picturesOverPlainHTTP();
    thumbnails.folder = deployment.path(KavloThumbnails::kFolder).string();
    thumbnails.exchange.clock = environment_.clock;
    thumbnails.exchange.caFile = deployment.caFile().value_or("");
    kavloUser_->setThumbnails(std::make_shared<KavloThumbnails>(std::move(thumbnails)));
}

void KavloService::buildAccountBackend(const Deployment& deployment) {
    if (!edition_.makeAccountBackend) {
        log::error("KavloService: the edition has no account back end");
        return;
    }
    AccountBackendInputs inputs;
    inputs.deployment = &deployment;
    inputs.settings = WebServiceSettings::fromSettings(*settings_);
    inputs.device = kavloDevice_;
    inputs.mainQueue = environment_.mainQueue;
    inputs.clock = environment_.clock;
    AccountBackendParts parts = edition_.makeAccountBackend(inputs);
    accountBackend_ = std::move(parts.backend);
    backendSetUp_ = std::move(parts.setUp);
}

void KavloService::setUpWebServices() {
    if (backendSetUp_) backendSetUp_();
}

void KavloService::buildConnectivity(const Deployment& deployment) {
    const ClockPtr& clock = environment_.clock;
    // The filter server's protocol is shared by the connectivity monitor and, later, the
    // responders and side-list fetchers.
    OptError filterError;
    if (auto filterConfig = FilterServerConfig::fromDeployment(deployment, &filterError)) {
        filterProtocol_ =
            std::make_shared<FilterServerProtocol>(std::move(*filterConfig), settings_, kavloUser_, clock);
        KavloConnectionOptions connectionOptions;
        connectionOptions.protocol = filterProtocol_;
        connectionOptions.reachability = environment_.reachability;
        connectionOptions.clock = clock;
        connectionOptions.caFile = deployment.caFile().value_or("");
        kavloConnection_ = KavloConnection::create(kavloDevice_, kavloUser_, persistentData_, settings_, this,
                                                   std::move(connectionOptions));
    } else {
        log::error("KavloService: no connectivity monitor: ",
                   filterError ? filterError->localizedDescription() : std::string("filter server settings unusable"));
    }
}

// Screen time and parent mode come after connectivity.

namespace {

// logind on the deployment's bus (the system bus unless a test or the demo names another).
LoginSessionsOptions logindOptions(const Deployment& deployment) {
    LoginSessionsOptions sessions;
    sessions.busAddress = deployment.dbusAddress().value_or("");
    if (auto service = deployment.value("KAVLO_LOGIND_SERVICE"); service && !service->empty())
        sessions.service = *service;
    return sessions;
}

}  // namespace

void KavloService::buildUserSwitchDetection(const Deployment& deployment) {
    ConsoleUserPtr consoleUser = environment_.consoleUser;
    if (!consoleUser) {
        ConsoleUserOptions consoleOptions;
        consoleOptions.passwdFile = deployment.passwdFile();
        consoleOptions.logind = logindOptions(deployment);
        consoleUser = ConsoleUser::create(std::move(consoleOptions));
        environment_.consoleUser = consoleUser;
    }
    consoleUser_ = consoleUser;
    userSwitchDetection_ = std::make_shared<UserSwitchDetection>(this, std::move(consoleUser), environment_.clock);
}

void KavloService::buildScreenTime(const Deployment& deployment) {
    ScreenTimeOptions options;
    options.clock = environment_.clock;
    options.consoleUser = environment_.consoleUser;
    // The lock control needs the notification center, built last (buildLockControl).
    options.lockControlAttachedLater = true;
    loginSessions_ = LoginSessions::create(logindOptions(deployment));
    options.sessions = loginSessions_;
    const auto drm = deployment.value("KAVLO_DRM_DIR");
    options.display = std::make_shared<DisplayPower>(drm && !drm->empty() ? *drm : std::string("/sys/class/drm"));
    options.evaluation = edition_.screenTimeEvaluation;
    // The older edition counts and uploads no usage.
    screenTime_ = ScreenTime::create(kavloUser_, edition_.hasScreenTimeUsage ? accountBackend_ : nullptr,
                                     persistentData_, std::move(options));
}

void KavloService::buildLockControl(const Deployment& deployment) {
    if (!screenTime_) return;
    LockApplicationControl::Dependencies dependencies;
    dependencies.queue = screenTime_->taskQueue();
    dependencies.notifications = notificationCenter_;
    std::weak_ptr<ScreenTime> weak = screenTime_;
    dependencies.requestPass = [weak] {
        if (auto screenTime = weak.lock()) screenTime->configureForUserUpdate(false);
    };
    // The home the browser-trust step served (below the root, as it resolves it), so that the
    // lock's dashboard trusts the root that step installed there.
    dependencies.homeOf = [accounts = localAccounts_, deployment](uid_t uid) -> std::optional<std::string> {
        auto listed = accounts ? accounts->accounts() : std::nullopt;
        if (!listed) return std::nullopt;
        for (const LocalAccount& account : *listed) {
            if (account.uid != static_cast<std::int64_t>(uid) || account.home.empty()) continue;
            if (auto home = deployment.resolve(account.home)) return home->string();
        }
        return std::nullopt;
    };
    // The session leader (whose environment gives the display) as logind on the bus names it;
    // sd-login's files only while logind cannot be asked there.
    dependencies.sessionLeader = [sessions = loginSessions_](uid_t uid) -> std::optional<pid_t> {
        OptError error;
        const auto session = sessions ? sessions->activeSession(&error) : std::nullopt;
        if (sessions && !error) {
            if (!session || session->uid != uid || session->leader <= 0) return std::nullopt;
            return session->leader;
        }
        return activeSessionLeader(uid);
    };
    // A listed account may exist only in the deployment's account files (the demo's, a test's).
    dependencies.primaryGroup = [accounts = localAccounts_](uid_t uid) -> std::optional<gid_t> {
        const auto account = accounts ? accounts->accountForUid(uid) : std::nullopt;
        if (!account || account->gid < 0) return std::nullopt;
        return static_cast<gid_t>(account->gid);
    };
    lockControl_ = LockApplicationControl::create(
        LockApplicationSettings::fromDeployment(deployment, edition_.lockLaunch), std::move(dependencies));
    screenTime_->setLockControl(lockControl_);
    lockControl_->requestAllTheHoraluxApplications();
}

void KavloService::buildParentMode() {
    if (!edition_.hasParentMode) return;
    ParentModeOptions options;
    options.consoleUser = consoleUser_;
    options.clock = environment_.clock;
    // The center is built last; an end at start has nobody to tell yet.
    options.postUpdate = [alive = std::weak_ptr<KavloService*>(alive_)] {
        auto self = alive.lock();
        if (self && (*self)->notificationCenter_) (*self)->notificationCenter_->post(ParentMode::kUpdateNotification);
    };
    parentMode_ = std::make_shared<ParentMode>(kavloUser_, persistentData_, std::move(options));
}

void KavloService::buildRedirector(const Deployment& deployment) {
    // Linux counts as the newer system: the packet-filter back end unless a test asks for the
    // kernel-extension one.
    usesPacketFilter_ = deployment.redirector() != "kext";
    if (usesPacketFilter_) {
        log::info("KavloService: ***** Using PF ***** ");
    } else {
        log::info("KavloService: ***** Using KEXT ***** ");
    }
    if (environment_.redirector) {
        kavloDriver_ = environment_.redirector;
    } else {
        RedirectorEnvironment redirectorEnvironment;
        redirectorEnvironment.delegate = this;
        redirectorEnvironment.delegateQueue = serviceQueue_;
        redirectorEnvironment.clock = environment_.clock;
        kavloDriver_ = makeRedirector(deployment, std::move(redirectorEnvironment));
    }
}

void KavloService::buildProxyComponents(const Deployment& deployment) {
    const ClockPtr& clock = environment_.clock;
    directAccessCache_ = std::make_shared<KavloDirectAccessCache>(clock);
    bgFilterCache_ = std::make_shared<KavloBGAppFilterCache>(deployment, clock);
    sslManager_ =
        std::make_shared<SSLConnectionManager>(kavloUser_, certStore_, directAccessCache_, deployment.serviceDomain());

    if (filterProtocol_) {
        sniCacheUpdater_ =
            KavloSNIFetch::create(settings_, kavloUser_, directAccessCache_,
                                  KavloSNIFetchOptions::fromDeployment(deployment, filterProtocol_, clock));
    }

    if (filterProtocol_) {
        KavloAppControlListOptions listOptions;
        listOptions.protocol = filterProtocol_;
        listOptions.clock = clock;
        listOptions.caFile = deployment.caFile().value_or("");
        listOptions.fetchTimeout = deployment.fetchTimeout();
        listOptions.limits = HTTPHeaderLimits::fromDeployment(deployment);
        appControlList_ =
            KavloAppControlList::create(settings_, kavloUser_, this, serviceQueue_, std::move(listOptions));
    }
}

void KavloService::buildUpdater(const Deployment& deployment) {
    softwareUpdate_ = std::make_shared<KavloUpdate>(persistentData_, KavloUpdate::feedAddress(deployment), this,
                                                    KavloUpdateOptions::fromDeployment(deployment, environment_.clock));
}

void KavloService::buildHTTPServer(const Deployment& deployment) {
    HTTPServer::Options serverOptions;
    serverOptions.clock = environment_.clock;
    serverOptions.inheritedSockets = true;
    httpServer_ = HTTPServer::create(std::move(serverOptions));
    setupHTTPServer(deployment);
    listQueue_ = DispatchQueue::create("redirectLists");
}

void KavloService::buildScheduler() {
    // Members run in this order within one scheduler run.
    scheduler_ = std::make_shared<SyncScheduler>(environment_.clock);
    scheduler_->addObject(persistentData_);
    if (kavloConnection_) scheduler_->addObject(kavloConnection_);
    scheduler_->addObject(kavloUser_);
    scheduler_->addObject(std::make_shared<ScreenTimeTableCheck>(kavloUser_, environment_.clock));
    scheduler_->addObject(kavloEDM_);
    scheduler_->addObject(screenTime_);
    if (kavloDriver_) scheduler_->addObject(kavloDriver_);
    scheduler_->addObject(httpServer_);
    scheduler_->addObject(directAccessCache_);
    scheduler_->addObject(bgFilterCache_);
    if (sniCacheUpdater_) scheduler_->addObject(sniCacheUpdater_);
    scheduler_->addObject(softwareUpdate_);
    if (appControlList_) scheduler_->addObject(appControlList_);
    scheduler_->addObject(userSwitchDetection_);
    if (parentMode_) scheduler_->addObject(parentMode_);
    if (firefoxCertificate_) scheduler_->addObject(firefoxCertificate_);
}

void KavloService::buildNotifications(const Deployment& deployment) {
    DistributedNotificationCenter::Options busOptions;
    busOptions.busAddress = deployment.dbusAddress().value_or("");
    busOptions.clock = environment_.clock;
    notificationCenter_ = std::make_shared<DistributedNotificationCenter>(std::move(busOptions));
    buildLockControl(deployment);
    observeSystemEvents(deployment);
    // The filter responders check their user again whenever the service's state changes. Our own
    // announcements reach them from announceStatusChanged directly; this observer takes another
    // root process's. The name is the service's own: only root may send it.
    if (filterContext_) {
        std::weak_ptr<HTTPFilterResponseContext> filterContext = filterContext_;
        const pid_t self = getpid();
        statusObserver_ = notificationCenter_->addObserver(
            edition_.statusChangedName, environment_.mainQueue,
            [filterContext](const auto&) {
                if (auto c = filterContext.lock()) c->statusChanged();
            },
            [self](uid_t uid, pid_t pid) { return uid == 0 && pid != self; });
    }
}

KavloService::~KavloService() {
    // The scheduler first, so no member starts a sync while the others go; then what reports
    // to this object.
    alive_.reset();
    constructed_ = false;
    scheduler_.reset();
    systemEvents_.reset();
    sleepWatch_.reset();
    if (notificationCenter_ && statusObserver_) notificationCenter_->removeObserver(statusObserver_);
    if (kavloConnection_) kavloConnection_->setDelegate(nullptr);
    if (httpServer_) httpServer_->stop();
    httpServer_.reset();
    controlContext_.reset();
    filterContext_.reset();
    errorPages_.reset();
    if (listQueue_) listQueue_->shutdown();
    appControlList_.reset();
    sniCacheUpdater_.reset();
    // A check under way keeps the updater alive past the reset; it must not call back after.
    if (softwareUpdate_) softwareUpdate_->shutdown();
    softwareUpdate_.reset();
    kavloDriver_.reset();
    if (userSwitchDetection_) userSwitchDetection_->setDelegate(nullptr);
    if (settings_) settings_->setDelegate(nullptr);
    if (kavloUser_) kavloUser_->setDelegate(nullptr);
    userSwitchDetection_.reset();
    if (screenTime_) screenTime_->setLockControl(nullptr);
    screenTime_.reset();
    lockControl_.reset();
    notificationCenter_.reset();
    sslManager_.reset();
    kavloConnection_.reset();
    filterProtocol_.reset();
    firefoxCertificate_.reset();
    certStore_.reset();
    bgFilterCache_.reset();
    directAccessCache_.reset();
    parentMode_.reset();
    kavloUser_.reset();
    kavloDevice_.reset();
    settings_.reset();
    persistentData_.reset();
}

void KavloService::setUpLogging(const Deployment& deployment) {
    log::setMask(log::kServiceMask);
    log::addConsoleSink(log::kAll);
    log::addRollingFileSink(deployment.path(kLogFolder).string(), kLogBaseName, log::kAll, kLogMaxBytes,
                            kLogRollSeconds, kLogMaxFiles);
}

void KavloService::observeSystemEvents(const Deployment& deployment) {
    SystemEventHandlers handlers;
    // The handlers run on the main queue, where a task may still wait after this object is gone.
    std::weak_ptr<KavloService*> alive = alive_;
    handlers.userRemoved = [alive](const std::vector<uid_t>& uids) {
        if (auto self = alive.lock()) (*self)->systemUserChangeNotificationReceived(uids);
    };
    auto timeChanged = [alive] {
        if (auto self = alive.lock()) (*self)->systemTimeChangeNotificationReceived();
    };
    handlers.clockChanged = timeChanged;
    handlers.timeZoneChanged = timeChanged;
    systemEvents_ = std::make_unique<SystemEvents>(SystemEventsOptions::fromDeployment(deployment),
                                                   environment_.mainQueue, std::move(handlers));
    // What cannot be watched is logged by the watch itself; the rest runs.
    systemEvents_->start();

    // Parent mode's sleep and wake. Without logind's signal its periodic sync still sees a sleep.
    SleepWatchOptions sleepOptions;
    sleepOptions.busAddress = deployment.dbusAddress().value_or("");
    SleepWatchHandlers sleepHandlers;
    sleepHandlers.willSleep = [alive] {
        if (auto self = alive.lock(); self && (*self)->parentMode_) (*self)->parentMode_->willScreenSleep();
    };
    sleepHandlers.didWake = [alive] {
        if (auto self = alive.lock(); self && (*self)->parentMode_) (*self)->parentMode_->didUserSwitchOut();
    };
    sleepWatch_ =
        std::make_unique<SleepWatch>(std::move(sleepOptions), environment_.mainQueue, std::move(sleepHandlers));
    sleepWatch_->start();
}

void KavloService::setupHTTPServer(const Deployment& deployment) {
    const ClockPtr& clock = environment_.clock;
    ServiceWiring::FilteringParts filtering;
    if (filterProtocol_) {
        errorPages_ = std::make_shared<ErrorPages>(deployment);
        HTTPFilterResponseContext::Components c;
        c.settings = settings_;
        c.connection = kavloConnection_;
        c.account = kavloUser_;
        c.session = kavloUser_;
        c.directAccessCache = directAccessCache_;
        c.appControlList = appControlList_;
        c.protocol = filterProtocol_;
        c.errorPages = errorPages_;
        c.clock = clock;
        c.caFile = deployment.caFile().value_or("");
        c.headerLimits = HTTPHeaderLimits::fromDeployment(deployment);
        filterContext_ = std::make_shared<HTTPFilterResponseContext>(std::move(c));
    }
    filtering.filterContext = filterContext_;
    filtering.appControlList = appControlList_;
    filtering.bgAppFilterCache = bgFilterCache_;
    filtering.sslManager = sslManager_;

    controlContext_ = std::make_shared<HTTPUIResponseContext>(deployment);
    controlContext_->setConnection(kavloConnection_);
    controlContext_->setUser(kavloUser_);
    controlContext_->setDriver(kavloDriver_);
    controlContext_->setSoftwareUpdate(softwareUpdate_);
    controlContext_->setSettings(settings_);
    controlContext_->setPersistentData(persistentData_);
    controlContext_->setMdm(kavloEDM_);
    controlContext_->setScreenTime(screenTime_);
    controlContext_->setParentMode(parentMode_);
    controlContext_->setCommandSet(edition_.commandSet);
    controlContext_->setClock(clock);

    ServiceWiring::registerListeners(
        *httpServer_, ServiceWiring::listenerConfigurations(filtering, controlContext_, deployment, clock));
}

void KavloService::start() {
    if (running_.load()) return;
    setUpWebServices();
    startKavloEDM();
    if (kavloEDM_) kavloEDM_->replayProfiles();
    // A listener that cannot bind is logged by the server and retried by its sync.
    if (httpServer_) httpServer_->start();
    scheduler_->run();
    // The redirector starts with no rules: after a restart the restored mapping would otherwise
    // go unenforced until the first event that rebuilds the lists, while "status" says the
    // filter is on.
    setupExemptDestinations();
    setupInterceptUsers();
    if (kavloConnection_ && kavloConnection_->inCaptivePortal())
        log::info("KavloService: behind a captive portal, nobody is redirected until it is passed");
    setupExemptProcesses();
    running_ = true;
    log::info("KavloService: started");
}

void KavloService::flush() {
    if (persistentData_) persistentData_->flush();
    log::flush();
}

void KavloService::startKavloEDM() {
    if (!constructed_.load() || !kavloUser_) return;
    if (kavloUser_->loginStatus() != KavloUser::kLoginSignedIn ||
        kavloUser_->deviceStatus() != KavloUser::kDeviceRegistered) {
        return;
    }
    if (kavloEDM_) kavloEDM_->startWaitingForCommands();
}

void KavloService::systemUserChangeNotificationReceived(const std::vector<uid_t>& removedUids) {
    log::info("KavloService: local accounts removed: ", uidList(removedUids));
    if (constructed_.load() && kavloUser_) kavloUser_->refreshKavloProfileUIDMapping();
}

void KavloService::systemTimeChangeNotificationReceived() {
    log::info("KavloService: system clock or time zone changed");
    // The stored screen-time configurations are delivered again and re-evaluated on the new time.
    if (constructed_.load() && kavloEDM_) kavloEDM_->replayProfiles();
    if (constructed_.load() && kavloUser_) kavloUser_->rebuildScreenTimeTablesIfOffsetsChanged();
}

namespace {

// Both announcements go to every session at once; a center without a bus still reaches its own
// observers and connects again by itself.
void post(const std::shared_ptr<DistributedNotificationCenter>& center, const char* name) {
    if (center) center->post(name);
}

// Behind a captive portal nobody is redirected, whichever event asks for the list: the portal
// may have been found before the redirector was there to hear of it (the first fetch runs while
// the service is being built), and a mapping or a port change during the portal must not bring
// the rules back. A list built while the portal state turned is sent again, so the last list
// the redirector gets always matches the state that holds.
void sendInterceptList(const KavloRedirectorPtr& driver, const KavloUser& user, const KavloConnection* connection,
                       const KavloAppControlList* appControlList) {
    auto behindPortal = [connection] { return connection && connection->inCaptivePortal(); };
    for (;;) {
        const bool portal = behindPortal();
        InterceptDataList list;
        if (!portal) {
            const std::vector<int> ports = appControlList ? appControlList->interceptPorts() : std::vector<int>{};
            list = ServiceWiring::interceptList(user, connection ? connection->publicIP() : std::nullopt, ports);
        }
        driver->interceptUsersWithInterceptDataList(std::move(list));
        if (behindPortal() == portal) return;
    }
}

}  // namespace

void KavloService::announceStatusChanged() {
    if (!constructed_.load()) return;
    post(notificationCenter_, edition_.statusChangedName.c_str());
    if (filterContext_) filterContext_->statusChanged();
}

void KavloService::announceStatusUIChanged() {
    if (!constructed_.load()) return;
    post(notificationCenter_, kKavloStatusChangeUINotification);
}

void KavloService::updateSNICache() {
    if (constructed_.load() && sniCacheUpdater_) sniCacheUpdater_->update();
}

void KavloService::updateScreenTimeData() {
    log::debug("KavloService: screen time to be evaluated again");
    if (screenTime_) screenTime_->updateData();
}

void KavloService::setupInterceptUsers() {
    if (!constructed_.load() || !kavloDriver_ || !kavloUser_) return;
    sendInterceptList(kavloDriver_, *kavloUser_, kavloConnection_.get(), appControlList_.get());
}

void KavloService::setupExemptProcesses() {
    if (!constructed_.load() || !kavloDriver_) return;
    kavloDriver_->exemptPIDsWithInterceptDataList(ServiceWiring::exemptProcessList(getpid()));
}

void KavloService::sendEmptyInterceptList() {
    if (!constructed_.load() || !kavloDriver_) return;
    kavloDriver_->interceptUsersWithInterceptDataList({});
}

void KavloService::setupExemptDestinations() {
    if (!constructed_.load() || !kavloDriver_ || !settings_) return;
    // A name that does not resolve leaves the previous exemption in force.
    listQueue_->post([driver = kavloDriver_, address = settings_->filterURL()] {
        auto destinations = ServiceWiring::exemptDestinations(address);
        if (!destinations) return;
        if (!destinations->ipv4.empty()) driver->exemptDestinationIPsWithInterceptDataList(destinations->ipv4);
        if (!destinations->ipv6.empty()) driver->exemptDestinationIPv6Addresses(destinations->ipv6);
    });
}

void KavloService::waitForPendingLists() {
    if (kavloConnection_ && !kavloConnection_->taskQueue()->isCurrent()) kavloConnection_->taskQueue()->sync([] {});
    if (listQueue_ && !listQueue_->isCurrent()) listQueue_->sync([] {});
}

// --- Connectivity ------------------------------------------------------------------------------

void KavloService::didEnterCaptivePortal() {
    sendEmptyInterceptList();
    announceStatusChanged();
}

void KavloService::didExitCaptivePortal() {
    setupInterceptUsers();
    announceStatusChanged();
}

void KavloService::didDetectPublicIPChange() {
    if (!constructed_.load()) return;
    // Network exemptions depend on the public address, and the monitor reports the change before
    // it takes the new address: the rebuild waits behind the report on the monitor's queue, so
    // it reads the new one. What it needs is held by the task, not read through the service.
    const auto& queue = kavloConnection_ ? kavloConnection_->taskQueue() : nullptr;
    if (queue && queue->isCurrent() && kavloDriver_ && kavloUser_) {
        queue->post([alive = std::weak_ptr<KavloService*>(alive_), driver = kavloDriver_, user = kavloUser_,
                     connection = std::weak_ptr<KavloConnection>(kavloConnection_), appControlList = appControlList_,
                     center = notificationCenter_, filterContext = filterContext_, name = edition_.statusChangedName] {
            auto self = alive.lock();
            auto monitor = connection.lock();
            if (!self || !monitor) return;
            sendInterceptList(driver, *user, monitor.get(), appControlList.get());
            post(center, name.c_str());
            if (filterContext) filterContext->statusChanged();
        });
        return;
    }
    setupInterceptUsers();
    announceStatusChanged();
}

void KavloService::didConnectToInternet() {
    if (!constructed_.load()) return;
    // A sync or sign-in that failed for want of a network is tried again at once.
    if (kavloUser_ && kavloUser_->syncError()) kavloUser_->reloginWithCompletionHandler(nullptr, true);
    announceStatusChanged();
}

void KavloService::didDisconnectFromInternet() { announceStatusChanged(); }

void KavloService::didFetchKavloConnection() { setupExemptDestinations(); }

// --- Account -----------------------------------------------------------------------------------

void KavloService::didMapKavloProfile(const KavloProfilePtr& profile, std::int64_t uid) {
    (void)profile;
    (void)uid;
    setupInterceptUsers();
    setupExemptProcesses();
    if (constructed_.load() && appControlList_) appControlList_->setupAppExemptions();
    announceStatusChanged();
    updateSNICache();
    if (constructed_.load()) updateScreenTimeData();
}

void KavloService::didAddKavloProfiles(const std::vector<KavloProfilePtr>& profiles) {
    (void)profiles;
    // The new profiles pick up the stored screen-time configurations.
    if (constructed_.load() && kavloEDM_) kavloEDM_->replayProfiles();
    if (constructed_.load() && kavloUser_) kavloUser_->rebuildScreenTimeTablesIfOffsetsChanged();
}

void KavloService::didBeginLogin() { announceStatusChanged(); }

void KavloService::didLoginWithError(const OptError& error) {
    (void)error;
    announceStatusChanged();
    // With or without an error: the tokens and profiles may have changed either way.
    updateSNICache();
}

void KavloService::didBeginFetchMDMProfile() { announceStatusUIChanged(); }

void KavloService::didFetchProfileWithError(const OptError& error) {
    (void)error;
    announceStatusUIChanged();
}

void KavloService::didBeginCheckin() { announceStatusUIChanged(); }

void KavloService::didCheckinWithError(const OptError& error) {
    (void)error;
    announceStatusUIChanged();
}

void KavloService::didBeginDeviceMigration() { announceStatusUIChanged(); }

void KavloService::didMigrateDeviceWithError(const OptError& error) {
    (void)error;
    announceStatusUIChanged();
}

void KavloService::didBeginRegisterDevice() { announceStatusUIChanged(); }

void KavloService::didRegisterDeviceWithError(const OptError& error) {
    announceStatusUIChanged();
    if (error) return;
    startKavloEDM();
    announceStatusChanged();
}

void KavloService::didReceiveExemptedNetworksList() {
    setupInterceptUsers();
    announceStatusChanged();
}

void KavloService::wasDeviceDeleted() {
    if (constructed_.load() && kavloEDM_) kavloEDM_->resetKavloEDM();
    sendEmptyInterceptList();
    announceStatusChanged();
}

// --- Device management -------------------------------------------------------------------------
// The account's screen-time stores arrive with the screen-time component; until then only the
// re-evaluation has its place.

void KavloService::didReceiveScreenTimeConfiguration(const Value& configuration, const std::string& identifier) {
    log::debug("KavloService: screen-time configuration received: ", identifier);
    if (kavloUser_) kavloUser_->updateWithScreenTimeConfiguration(configuration, identifier);
    updateScreenTimeData();
}

void KavloService::didReceiveScreenTimeOverridesConfiguration(const Dictionary& configuration,
                                                              const std::string& identifier) {
    log::debug("KavloService: screen-time overrides received: ", identifier);
    if (kavloUser_) kavloUser_->updateWithScreenTimeOverridesConfiguration(configuration, identifier);
    updateScreenTimeData();
}

void KavloService::didRemoveScreenTimeConfiguration(const Value& configuration, const std::string& identifier) {
    log::debug("KavloService: screen-time configuration removed: ", identifier);
    if (kavloUser_) kavloUser_->removeProfilesWithScreenTimeConfiguration(configuration, identifier);
    updateScreenTimeData();
}

void KavloService::didRemoveScreenTimeOverridesConfiguration(const Dictionary& configuration,
                                                             const std::string& identifier) {
    log::debug("KavloService: screen-time overrides removed: ", identifier);
    if (kavloUser_) kavloUser_->removeProfilesWithScreenTimeOverridesConfiguration(configuration, identifier);
    updateScreenTimeData();
}

void KavloService::didReceiveForceSyncNotification() {
    if (!constructed_.load() || !kavloUser_) return;
    kavloUser_->requestSync();
    // The allowances, then screen time on success (back on the service's queue), and the
    // exempted networks, which do not wait for the allowances.
    kavloUser_->updateProfilesWithScreentimeAllowancesWithCompletionHandler(
        [alive = std::weak_ptr<KavloService*>(alive_), queue = serviceQueue_](const OptError& error) {
            if (error) return;
            queue->post([alive] {
                if (auto self = alive.lock()) (*self)->updateScreenTimeData();
            });
        });
    kavloUser_->updateProfilesWithExemptedNetworks();
}

// --- Redirector, updater, settings, application list -------------------------------------------

void KavloService::driverDidBecomeReachable() {
    didFetchKavloConnection();
    setupInterceptUsers();
    setupExemptProcesses();
    if (constructed_.load() && appControlList_) appControlList_->setupAppExemptions();
    announceStatusChanged();
}

void KavloService::driverDidBecomeUnreachable() { announceStatusChanged(); }

void KavloService::didChangeUpdateStatus() { announceStatusChanged(); }

void KavloService::didUpdateSendDiagnostics(bool allowed) {
    // Not part of the announced state.
    (void)allowed;
}

void KavloService::didUpdateNotifier(bool shown) {
    (void)shown;
    announceStatusChanged();
}

void KavloService::portListDidChange() {
    log::info("portListDidChange");
    // The extra ports are redirected too.
    setupInterceptUsers();
}

// --- Console user ------------------------------------------------------------------------------

void KavloService::didUserSwitch(const std::optional<std::string>& userName) {
    std::weak_ptr<KavloService*> alive = alive_;
    serviceQueue_->post([alive, userName, clock = environment_.clock, queue = serviceQueue_] {
        log::info("UserSwitchDetected - newUser: ", userName ? *userName : std::string("(null)"));
        // The login window has no screen time of its own.
        if (!userName) return;
        // Runs on the main queue, where the service is destroyed: the check cannot race it.
        clock->callAfter(kScreenTimeRefreshDelay, queue, [alive] {
            if (auto self = alive.lock()) (*self)->updateScreenTimeData();
        });
    });
}

}  // namespace kavlo
