#include "service/KavloService/Base/Settings.h"

#include <utility>

#include "platform/base/Value.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/PersistentData.h"

namespace kavlo {

namespace {

constexpr const char* kFilterPath = "/kavlo2/filter.php";
constexpr const char* kWebServicePath = "/api";

// "host:port" -> "host", "[::1]:8443" -> "::1"; a bare IPv6 literal stays as it is.
std::string hostWithoutPort(const std::string& hostPort) {
    if (!hostPort.empty() && hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        return close == std::string::npos ? hostPort : hostPort.substr(1, close - 1);
    }
    const auto colon = hostPort.find(':');
    if (colon == std::string::npos || hostPort.find(':', colon + 1) != std::string::npos) return hostPort;
    return hostPort.substr(0, colon);
}

// A stored switch: any non-zero number or true; anything else (a missing key included) is off.
bool truthValue(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return false;
    auto n = it->second.asNumber();
    return n && *n != 0;
}

}  // namespace

SettingsEndpoints SettingsEndpoints::fromDeployment(const Deployment& deployment) {
    SettingsEndpoints e;
    e.productionFilterHost = deployment.productionFilterHost();
    e.stagingFilterHost = deployment.stagingFilterHost();
    e.productionWebServiceHost = deployment.productionWebServiceHost();
    e.stagingWebServiceHost = deployment.stagingWebServiceHost();
    e.clientID = deployment.clientId();
    e.clientKey = deployment.secret(Deployment::kClientKey);
    return e;
}

Settings::Settings(std::shared_ptr<PersistentData> persistentData, SettingsDelegate* delegate,
                   const Deployment& deployment)
    : Settings(std::move(persistentData), delegate, SettingsEndpoints::fromDeployment(deployment)) {}

Settings::Settings(std::shared_ptr<PersistentData> persistentData, SettingsDelegate* delegate,
                   SettingsEndpoints endpoints)
    : endpoints_(std::move(endpoints)), persistentData_(std::move(persistentData)), delegate_(delegate) {
    std::optional<Dictionary> stored;
    if (persistentData_) stored = persistentData_->secureDictionaryForKey(kSettingsKey);
    if (stored) {
        shouldShowNotifier_ = truthValue(*stored, kNotifierKey);
        sendDiagnosticsAllowed_ = truthValue(*stored, kDiagnosticsKey);
        stagingMode_ = truthValue(*stored, kStagingKey);
    }
    selectEndpoints(stagingMode_.load());

    if (!endpoints_.clientKey) log::error("Settings: the web-service client key is not set");
    log::info("Settings: notifier ", shouldShowNotifier_.load() ? "on" : "off", ", diagnostics ",
              sendDiagnosticsAllowed_.load() ? "on" : "off", ", ", stagingMode_.load() ? "staging" : "production",
              " servers (filter ", reachabilityHost(), ")");
}

void Settings::selectEndpoints(bool staging) {
    const std::string& filterHost = staging ? endpoints_.stagingFilterHost : endpoints_.productionFilterHost;
    const std::string& webHost = staging ? endpoints_.stagingWebServiceHost : endpoints_.productionWebServiceHost;
    MutexLock lock(mutex_);
    filterURL_ = "https://" + filterHost + kFilterPath;
    webserviceBaseURL_ = "https://" + webHost + kWebServicePath;
    webserviceClientID_ = endpoints_.clientID;
    webserviceClientKey_ = endpoints_.clientKey.value_or(std::string());
    reachabilityHost_ = hostWithoutPort(filterHost);
    ipfetchURL_ = "http://" + filterHost + kFilterPath;
}

// Called with persistMutex_ held, right after the switch changed.
void Settings::persistSwitches() {
    Dictionary d;
    d[kNotifierKey] = Value(shouldShowNotifier_.load());
    d[kDiagnosticsKey] = Value(sendDiagnosticsAllowed_.load());
    d[kStagingKey] = Value(stagingMode_.load());
    if (auto store = persistentData()) store->updateSecureDictionary(d, kSettingsKey);
}

void Settings::showNotifier(bool show) {
    {
        MutexLock lock(persistMutex_);
        shouldShowNotifier_ = show;
        persistSwitches();
    }
    if (auto* d = delegate()) d->didUpdateNotifier(shouldShowNotifier_.load());
}

void Settings::allowAutomaticDiagnostics(bool allow) {
    {
        MutexLock lock(persistMutex_);
        sendDiagnosticsAllowed_ = allow;
        persistSwitches();
    }
    if (auto* d = delegate()) d->didUpdateSendDiagnostics(sendDiagnosticsAllowed_.load());
}

void Settings::setStagingMode(bool staging) {
    MutexLock lock(persistMutex_);
    stagingMode_ = staging;
    selectEndpoints(staging);
    persistSwitches();
    log::info("Settings: ", staging ? "staging" : "production", " servers selected");
}

std::string Settings::filterURL() const {
    MutexLock lock(mutex_);
    return filterURL_;
}

std::string Settings::webserviceBaseURL() const {
    MutexLock lock(mutex_);
    return webserviceBaseURL_;
}

std::string Settings::webserviceClientID() const {
    MutexLock lock(mutex_);
    return webserviceClientID_;
}

std::string Settings::webserviceClientKey() const {
    MutexLock lock(mutex_);
    return webserviceClientKey_;
}

std::string Settings::reachabilityHost() const {
    MutexLock lock(mutex_);
    return reachabilityHost_;
}

std::string Settings::ipfetchURL() const {
    MutexLock lock(mutex_);
    return ipfetchURL_;
}

void Settings::setFilterURL(std::string v) {
    MutexLock lock(mutex_);
    filterURL_ = std::move(v);
}

void Settings::setWebserviceBaseURL(std::string v) {
    MutexLock lock(mutex_);
    webserviceBaseURL_ = std::move(v);
}

void Settings::setWebserviceClientID(std::string v) {
    MutexLock lock(mutex_);
    webserviceClientID_ = std::move(v);
}

void Settings::setWebserviceClientKey(std::string v) {
    MutexLock lock(mutex_);
    webserviceClientKey_ = std::move(v);
}

void Settings::setReachabilityHost(std::string v) {
    MutexLock lock(mutex_);
    reachabilityHost_ = std::move(v);
}

void Settings::setIpfetchURL(std::string v) {
    MutexLock lock(mutex_);
    ipfetchURL_ = std::move(v);
}

std::shared_ptr<PersistentData> Settings::persistentData() const {
    MutexLock lock(mutex_);
    return persistentData_;
}

void Settings::setPersistentData(std::shared_ptr<PersistentData> persistentData) {
    MutexLock lock(mutex_);
    persistentData_ = std::move(persistentData);
}

}  // namespace kavlo
