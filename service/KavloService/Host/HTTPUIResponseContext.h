#pragma once

// The one context shared by every control connection (port 60440): the components the control
// commands drive. Built once by the listener set-up, before the listener accepts; read by the
// responders of all connections at once, so every field is read and set under a lock and the
// getters hand out copies of the pointers.
//
// A component that does not exist yet stays null; the commands that need it answer the failure
// reply 204 "Command not available", and the status reply leaves its values at "not available".

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Host/ControlCommandSet.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"

namespace kavlo {

class Deployment;
class KavloConnection;
class KavloEDM;
class KavloRedirector;
class KavloUpdate;
class KavloUser;
class ParentMode;
class PersistentData;
class ScreenTime;
class Settings;

class HTTPUIResponseContext : public HTTPResponseContext {
public:
    // The largest request body a command may carry, in bytes (KAVLO_MAX_PLIST's default).
    static constexpr std::size_t kDefaultMaxBody = 10 * 1024 * 1024;

    HTTPUIResponseContext() = default;
    // Takes the body cap from the deployment (KAVLO_MAX_PLIST).
    explicit HTTPUIResponseContext(const Deployment& deployment);

    std::shared_ptr<KavloConnection> connection() const;
    void setConnection(std::shared_ptr<KavloConnection> v);
    std::shared_ptr<KavloUser> user() const;
    void setUser(std::shared_ptr<KavloUser> v);
    // The traffic redirector (either back end).
    std::shared_ptr<KavloRedirector> driver() const;
    void setDriver(std::shared_ptr<KavloRedirector> v);
    std::shared_ptr<KavloUpdate> softwareUpdate() const;
    void setSoftwareUpdate(std::shared_ptr<KavloUpdate> v);
    std::shared_ptr<Settings> settings() const;
    void setSettings(std::shared_ptr<Settings> v);
    std::shared_ptr<PersistentData> persistentData() const;
    void setPersistentData(std::shared_ptr<PersistentData> v);
    std::shared_ptr<ScreenTime> screenTime() const;
    void setScreenTime(std::shared_ptr<ScreenTime> v);
    std::shared_ptr<ParentMode> parentMode() const;
    void setParentMode(std::shared_ptr<ParentMode> v);
    std::shared_ptr<KavloEDM> mdm() const;
    void setMdm(std::shared_ptr<KavloEDM> v);

    // The edition's command set; none: the newer one.
    ControlCommandSetPtr commandSet() const;
    void setCommandSet(ControlCommandSetPtr v);

    // Times the login token's lapse. Default: the system clock.
    ClockPtr clock() const;
    void setClock(ClockPtr v);
    // Bodies longer than this are refused before any byte is kept.
    std::size_t maxRequestBody() const;
    void setMaxRequestBody(std::size_t v);

private:
    mutable Mutex mutex_;
    std::shared_ptr<KavloConnection> connection_ GUARDED_BY(mutex_);
    std::shared_ptr<KavloUser> user_ GUARDED_BY(mutex_);
    std::shared_ptr<KavloRedirector> driver_ GUARDED_BY(mutex_);
    std::shared_ptr<KavloUpdate> softwareUpdate_ GUARDED_BY(mutex_);
    std::shared_ptr<Settings> settings_ GUARDED_BY(mutex_);
    std::shared_ptr<PersistentData> persistentData_ GUARDED_BY(mutex_);
    std::shared_ptr<ScreenTime> screenTime_ GUARDED_BY(mutex_);
    std::shared_ptr<ParentMode> parentMode_ GUARDED_BY(mutex_);
    std::shared_ptr<KavloEDM> mdm_ GUARDED_BY(mutex_);
    ControlCommandSetPtr commandSet_ GUARDED_BY(mutex_);
    ClockPtr clock_ GUARDED_BY(mutex_);
    std::size_t maxRequestBody_ GUARDED_BY(mutex_) = kDefaultMaxBody;
};

using HTTPUIResponseContextPtr = std::shared_ptr<HTTPUIResponseContext>;

}  // namespace kavlo
