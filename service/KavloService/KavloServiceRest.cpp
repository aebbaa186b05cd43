// The newer edition's parts of the composition root: its descriptor with the REST back end.

#include <utility>

#include "platform/deployment/Deployment.h"
#include "platform/net/URLSession.h"
#include "service/KavloService/KavloService.h"
#include "service/KavloService/WSManager/WSManager.h"
#include "service/KavloService/WebServices/WebServices.h"

namespace kavlo {

Edition KavloService::dravikEdition(std::shared_ptr<WSManager> givenBridge) {
    Edition edition;
    edition.daemonLabel = "com.kavlo.KavloService";
    edition.statusChangedName = kKavloStatusChangeNotification;
    edition.hasParentMode = true;
    edition.hasScreenTimeUsage = true;
    edition.lockLaunch = LockLaunchForm::named;
    edition.makeAccountBackend = [givenBridge](const AccountBackendInputs& inputs) {
        const Deployment& deployment = *inputs.deployment;
        auto bridge = givenBridge ? givenBridge : WSManager::sharedInstance();
        WebServicesOptions options;
        options.bridge = bridge;
        // An empty name would drop every child without one.
        if (auto fixedName = deployment.value("KAVLO_FIXED_MANAGED_USER_NAME"); fixedName && !fixedName->empty()) {
            options.fixedManagedUserName = std::move(fixedName);
        }
        options.deployment = &deployment;
        options.xmlCallerQueue = inputs.mainQueue;
        options.clock = inputs.clock;
        AccountBackendParts parts;
        parts.backend = std::make_shared<WebServices>(inputs.settings, inputs.device, std::move(options));
        // The REST calls start from the main queue; the set-up itself waits for start.
        zolt::ZoltEnvironment restEnvironment = zolt::ZoltEnvironment::fromDeployment(deployment);
        restEnvironment.clock = inputs.clock;
        if (auto caFile = deployment.caFile()) {
            URLSessionConfig sessionConfig;
            sessionConfig.name = "ZoltManager";
            sessionConfig.extraCAFile = *caFile;
            restEnvironment.urlSession = std::make_shared<URLSession>(std::move(sessionConfig));
        }
        parts.setUp = [bridge, settings = WSManagerSettings::fromDeployment(deployment),
                       restEnvironment = std::move(restEnvironment),
                       queue = inputs.mainQueue] { bridge->setUp(settings, restEnvironment, queue); };
        return parts;
    };
    return edition;
}

namespace {

// The edition is read from the environment before the environment moves on.
std::pair<Edition, KavloServiceEnvironment> newerEdition(KavloServiceEnvironment environment) {
    Edition edition = KavloService::dravikEdition(environment.wsManager);
    return {std::move(edition), std::move(environment)};
}

}  // namespace

KavloService::KavloService(const Deployment& deployment, KavloServiceEnvironment environment)
    : KavloService(deployment, newerEdition(std::move(environment))) {}

KavloService::KavloService(const Deployment& deployment, std::pair<Edition, KavloServiceEnvironment> parts)
    : KavloService(deployment, std::move(parts.first), std::move(parts.second)) {}

std::shared_ptr<WebServices> KavloService::webServices() const {
    return std::dynamic_pointer_cast<WebServices>(accountBackend_);
}

}  // namespace kavlo
