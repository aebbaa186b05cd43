#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"

#include "platform/deployment/Deployment.h"

namespace kavlo {

void HTTPConfiguration::applyDeployment(const Deployment& deployment) {
    kextPeerHeader_ = deployment.redirector() == "kext";
    headerLimits_ = HTTPHeaderLimits::fromDeployment(deployment);
}

}  // namespace kavlo
