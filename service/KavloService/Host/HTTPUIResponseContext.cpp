#include "service/KavloService/Host/HTTPUIResponseContext.h"

#include "platform/deployment/Deployment.h"

namespace kavlo {

HTTPUIResponseContext::HTTPUIResponseContext(const Deployment& deployment)
    : maxRequestBody_(static_cast<std::size_t>(deployment.maxPlist())) {}

#define KAVLO_CONTEXT_PROPERTY(Type, getter, setter, field) \
    Type HTTPUIResponseContext::getter() const {            \
        MutexLock lock(mutex_);                             \
        return field;                                       \
    }                                                       \
    void HTTPUIResponseContext::setter(Type v) {            \
        MutexLock lock(mutex_);                             \
        field = std::move(v);                               \
    }

KAVLO_CONTEXT_PROPERTY(std::shared_ptr<KavloConnection>, connection, setConnection, connection_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<KavloUser>, user, setUser, user_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<KavloRedirector>, driver, setDriver, driver_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<KavloUpdate>, softwareUpdate, setSoftwareUpdate, softwareUpdate_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<Settings>, settings, setSettings, settings_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<PersistentData>, persistentData, setPersistentData, persistentData_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<ScreenTime>, screenTime, setScreenTime, screenTime_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<ParentMode>, parentMode, setParentMode, parentMode_)
KAVLO_CONTEXT_PROPERTY(std::shared_ptr<KavloEDM>, mdm, setMdm, mdm_)
KAVLO_CONTEXT_PROPERTY(std::size_t, maxRequestBody, setMaxRequestBody, maxRequestBody_)

#undef KAVLO_CONTEXT_PROPERTY

ControlCommandSetPtr HTTPUIResponseContext::commandSet() const {
    MutexLock lock(mutex_);
    return commandSet_;
}

void HTTPUIResponseContext::setCommandSet(ControlCommandSetPtr v) {
    MutexLock lock(mutex_);
    commandSet_ = std::move(v);
}

ClockPtr HTTPUIResponseContext::clock() const {
    MutexLock lock(mutex_);
    return clock_ ? clock_ : Clock::system();
}

void HTTPUIResponseContext::setClock(ClockPtr v) {
    MutexLock lock(mutex_);
    clock_ = std::move(v);
}

}  // namespace kavlo
