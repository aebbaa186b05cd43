#include "service/KavloService/KavloService.h"

#include <sstream>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/session/SystemEvents.h"
#include "service/KavloService/Host/KavloDevice.h"
#include "service/KavloService/Host/PersistentData.h"
#include "service/KavloService/Host/SyncScheduler.h"
#include "service/KavloService/Proxy/KavloBGAppFilterCache.h"
#include "service/KavloService/Proxy/KavloDirectAccessCache.h"
#include "service/KavloService/Proxy/FilterServerProtocol.h"
#include "service/KavloService/Proxy/FirefoxCertificate.h"
#include "service/KavloService/Proxy/HTTPSCertificateStore.h"
#include "service/KavloService/Proxy/KavloConnection.h"
#include "service/KavloService/Proxy/SSLConnectionManager.h"

namespace kavlo {

namespace {

std::string uidList(const std::vector<uid_t>& uids) {
    std::ostringstream out;
    for (std::size_t i = 0; i < uids.size(); ++i) out << (i ? ", " : "") << uids[i];
    return out.str();
}

}  // namespace

KavloService::KavloService(const Deployment& deployment, KavloServiceEnvironment environment)
    : environment_(std::move(environment)), alive_(std::make_shared<KavloService*>(this)) {
    if (!environment_.mainQueue) environment_.mainQueue = MainQueue::shared();
    if (!environment_.clock) environment_.clock = Clock::system();
    const ClockPtr& clock = environment_.clock;

    // Console and rolling file.
    if (environment_.setUpLogging) setUpLogging(deployment);

    // The one store.
    PersistentDataOptions storeOptions;
    storeOptions.appName = kAppName;
    storeOptions.filePath = deployment.path(kPlainStoreFile).string();
    storeOptions.keychainDirectory = deployment.path(kKeychainFolder).string();
    storeOptions.keychainPassword = deployment.secret(Deployment::kKeychainPassword).value_or("");
    storeOptions.clock = clock;
    persistentData_ = std::make_shared<PersistentData>(std::move(storeOptions));

    settings_ = std::make_shared<Settings>(persistentData_, this, deployment);

    LocalAccountsPtr accounts = environment_.localAccounts
                                    ? environment_.localAccounts
                                    : LocalAccounts::create(LocalAccountsSources::fromDeployment(deployment));

    // A new root has to reach the browsers' own trust stores as well; the installer is made
    // right after the store, so the store reaches it through a holder.
    auto firefoxHolder = std::make_shared<std::weak_ptr<FirefoxCertificate>>();
    HTTPSCertificateStore::Options certOptions;
    certOptions.clock = clock;
    certOptions.newRootHandler = [firefoxHolder](const std::string&) {
        if (auto installer = firefoxHolder->lock()) installer->findAndInject();
    };
    certStore_ = HTTPSCertificateStore::create(deployment, std::move(certOptions));
    firefoxCertificate_ = FirefoxCertificate::create(deployment, accounts, clock);
    *firefoxHolder = firefoxCertificate_;

    kavloDevice_ = std::make_shared<KavloDevice>(persistentData_, environment_.deviceInfo, deployment.hashedInterface());

    // The web services and the device-management client come here.

    kavloUser_ = std::make_shared<KavloUser>(kavloDevice_, nullptr, nullptr, persistentData_, this, accounts, clock);

    // The filter server's protocol is shared by the connectivity monitor and, later, the
    // responders and side-list fetchers.
    OptError filterError;
    if (auto filterConfig = FilterServerConfig::fromDeployment(deployment, &filterError)) {
        filterProtocol_ = std::make_shared<FilterServerProtocol>(std::move(*filterConfig), settings_, kavloUser_, clock);
        KavloConnectionOptions connectionOptions;
        connectionOptions.protocol = filterProtocol_;
        connectionOptions.clock = clock;
        connectionOptions.caFile = deployment.caFile().value_or("");
        kavloConnection_ = KavloConnection::create(kavloDevice_, kavloUser_, persistentData_, settings_, this,
                                                   std::move(connectionOptions));
    } else {
        log::error("KavloService: no connectivity monitor: ",
                   filterError ? filterError->localizedDescription() : std::string("filter server settings unusable"));
    }

    // Screen time and parent mode come here.

    ConsoleUserPtr consoleUser = environment_.consoleUser;
    if (!consoleUser) {
        ConsoleUserOptions consoleOptions;
        consoleOptions.passwdFile = deployment.passwdFile();
        consoleUser = ConsoleUser::create(std::move(consoleOptions));
    }
    userSwitchDetection_ = std::make_shared<UserSwitchDetection>(this, std::move(consoleUser), clock);

    // Linux counts as the newer system: the packet-filter back end unless a test asks for the
    // kernel-extension one.
    usesPacketFilter_ = deployment.redirector() != "kext";
    if (usesPacketFilter_) {
        log::info("KavloService: ***** Using PF ***** ");
    } else {
        log::info("KavloService: ***** Using KEXT ***** ");
    }

    directAccessCache_ = std::make_shared<KavloDirectAccessCache>(clock);
    bgFilterCache_ = std::make_shared<KavloBGAppFilterCache>(deployment, clock);
    sslManager_ = std::make_shared<SSLConnectionManager>(kavloUser_, certStore_, directAccessCache_,
                                                         deployment.serviceDomain());

    // The side-list fetchers, the updater and the listeners come here.

    // Members run in this order within one scheduler run.
    scheduler_ = std::make_shared<SyncScheduler>(clock);
    scheduler_->addObject(persistentData_);
    if (kavloConnection_) scheduler_->addObject(kavloConnection_);
    scheduler_->addObject(kavloUser_);
    scheduler_->addObject(directAccessCache_);
    scheduler_->addObject(bgFilterCache_);
    scheduler_->addObject(userSwitchDetection_);
    if (firefoxCertificate_) scheduler_->addObject(firefoxCertificate_);

    DistributedNotificationCenter::Options busOptions;
    busOptions.busAddress = deployment.dbusAddress().value_or("");
    busOptions.clock = clock;
    notificationCenter_ = std::make_shared<DistributedNotificationCenter>(std::move(busOptions));
    observeSystemEvents(deployment);

    log::verbose("SERVICE RESTART! Probable Crash!!!");
}

KavloService::~KavloService() {
    // The scheduler first, so no member starts a sync while the others go; then what reports
    // to this object.
    alive_.reset();
    scheduler_.reset();
    systemEvents_.reset();
    if (userSwitchDetection_) userSwitchDetection_->setDelegate(nullptr);
    if (settings_) settings_->setDelegate(nullptr);
    if (kavloUser_) kavloUser_->setDelegate(nullptr);
    userSwitchDetection_.reset();
    notificationCenter_.reset();
    sslManager_.reset();
    kavloConnection_.reset();
    filterProtocol_.reset();
    firefoxCertificate_.reset();
    certStore_.reset();
    bgFilterCache_.reset();
    directAccessCache_.reset();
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
}

void KavloService::start() {
    if (running_.load()) return;
    // The device-management client, its stored profiles and the listeners start here once
    // they exist.
    scheduler_->run();
    running_ = true;
    log::info("KavloService: started");
}

void KavloService::flush() {
    if (persistentData_) persistentData_->flush();
    log::flush();
}

void KavloService::systemUserChangeNotificationReceived(const std::vector<uid_t>& removedUids) {
    log::info("KavloService: local accounts removed: ", uidList(removedUids));
}

void KavloService::systemTimeChangeNotificationReceived() {
    log::info("KavloService: system clock or time zone changed");
}

void KavloService::didUserSwitch(const std::optional<std::string>& userName) {
    std::string name = userName ? *userName : "(null)";
    environment_.mainQueue->post([name] { log::info("UserSwitchDetected - newUser: ", name); });
}

}  // namespace kavlo
