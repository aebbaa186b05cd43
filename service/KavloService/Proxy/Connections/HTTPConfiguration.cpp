#include "service/KavloService/Proxy/Connections/HTTPConfiguration.h"

#include "platform/deployment/Deployment.h"

namespace kavlo {

void HTTPConfiguration::applyDeployment(const Deployment& deployment) {
    kextPeerHeader_ = deployment.redirector() == "kext";
    headerLimits_ = HTTPHeaderLimits::fromDeployment(deployment);
    idleTimeout_ = deployment.getSeconds("KAVLO_IDLE_TIMEOUT", kDefaultIdleTimeout).value_or(kDefaultIdleTimeout);
    headerTimeout_ =
        deployment.getSeconds("KAVLO_HEADER_TIMEOUT", kDefaultHeaderTimeout).value_or(kDefaultHeaderTimeout);
    bodyTimeout_ = deployment.getSeconds("KAVLO_BODY_TIMEOUT", kDefaultBodyTimeout).value_or(kDefaultBodyTimeout);
    handshakeTimeout_ = deployment.getSeconds("KAVLO_TLS_HANDSHAKE_TIMEOUT", kDefaultHandshakeTimeout)
                            .value_or(kDefaultHandshakeTimeout);
}

}  // namespace kavlo
