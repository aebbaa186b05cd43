#pragma once

// The service's endpoint set (filter server, web services, public-address lookup) and its three
// user-visible switches: notifier shown, diagnostics allowed, staging servers used. Only the
// switches are persisted, as the secure entry "SINFO"; the staging switch picks the endpoint set.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/Mutex.h"

namespace kavlo {

class Deployment;
class PersistentData;

// Told when a switch is set (also to the value it had), on the setter's thread, after the
// store has been given the new switches.
class SettingsDelegate {
public:
    virtual ~SettingsDelegate() = default;
    virtual void didUpdateSendDiagnostics(bool allowed) { (void)allowed; }
    virtual void didUpdateNotifier(bool shown) { (void)shown; }
};

// What the deployment decides: the hosts ("host[:port]") of the two sets and the web-service
// client credentials. The client key is a secret: it has no default and is never logged.
struct SettingsEndpoints {
    std::string productionFilterHost;
    std::string stagingFilterHost;
    std::string productionWebServiceHost;
    std::string stagingWebServiceHost;
    std::string clientID;
    std::optional<std::string> clientKey;

    static SettingsEndpoints fromDeployment(const Deployment& deployment);
};

class Settings {
public:
    // Secure-store key and the keys of its three switches.
    static constexpr const char* kSettingsKey = "SINFO";
    static constexpr const char* kNotifierKey = "NKEY";
    static constexpr const char* kDiagnosticsKey = "LKEY";
    static constexpr const char* kStagingKey = "STKEY";

    // Restores the switches from the store (first start: notifier shown, diagnostics allowed,
    // production), then selects the endpoint set. The delegate must outlive the settings.
    Settings(std::shared_ptr<PersistentData> persistentData, SettingsDelegate* delegate, SettingsEndpoints endpoints);
    Settings(std::shared_ptr<PersistentData> persistentData, SettingsDelegate* delegate, const Deployment& deployment);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Each setter stores the switch, hands all three to the store, then (the first two) tells
    // the delegate, even when the value did not change.
    void showNotifier(bool show);
    void allowAutomaticDiagnostics(bool allow);
    // Selects the other endpoint set at once, the public-address lookup included; tells nobody.
    void setStagingMode(bool staging);

    bool shouldShowNotifier() const { return shouldShowNotifier_.load(); }
    bool sendDiagnosticsAllowed() const { return sendDiagnosticsAllowed_.load(); }
    bool isStagingMode() const { return stagingMode_.load(); }

    // "https://HOST/kavlo2/filter.php" of the selected filter host.
    std::string filterURL() const;
    // "https://HOST/api" of the selected web-service host.
    std::string webserviceBaseURL() const;
    std::string webserviceClientID() const;
    // Empty when the deployment does not set it.
    std::string webserviceClientKey() const;
    // The selected filter host without a port.
    std::string reachabilityHost() const;
    // "http://HOST/kavlo2/filter.php" of the selected filter host.
    std::string ipfetchURL() const;

    void setFilterURL(std::string v);
    void setWebserviceBaseURL(std::string v);
    void setWebserviceClientID(std::string v);
    void setWebserviceClientKey(std::string v);
    void setReachabilityHost(std::string v);
    void setIpfetchURL(std::string v);

    std::shared_ptr<PersistentData> persistentData() const;
    void setPersistentData(std::shared_ptr<PersistentData> persistentData);
    SettingsDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(SettingsDelegate* delegate) { delegate_.store(delegate); }

private:
    void selectEndpoints(bool staging);
    void persistSwitches() REQUIRES(persistMutex_);

    const SettingsEndpoints endpoints_;

    mutable Mutex mutex_;  // guards the endpoint strings and the store pointer
    std::string filterURL_ GUARDED_BY(mutex_);
    std::string webserviceBaseURL_ GUARDED_BY(mutex_);
    std::string webserviceClientID_ GUARDED_BY(mutex_);
    std::string webserviceClientKey_ GUARDED_BY(mutex_);
    std::string reachabilityHost_ GUARDED_BY(mutex_);
    std::string ipfetchURL_ GUARDED_BY(mutex_);
    std::shared_ptr<PersistentData> persistentData_ GUARDED_BY(mutex_);

    // Two setters on two threads must not hand the store their switches in the opposite order
    // of their changes, or the older set would be the one kept.
    Mutex persistMutex_;

    std::atomic<bool> shouldShowNotifier_{true};
    std::atomic<bool> sendDiagnosticsAllowed_{true};
    std::atomic<bool> stagingMode_{false};
    std::atomic<SettingsDelegate*> delegate_{nullptr};
};

}  // namespace kavlo
