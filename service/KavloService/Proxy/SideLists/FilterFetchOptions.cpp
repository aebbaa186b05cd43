#include "service/KavloService/Proxy/SideLists/FilterFetchOptions.h"

#include <utility>

#include "platform/deployment/Deployment.h"

namespace kavlo {

FilterFetchOptions FilterFetchOptions::fromDeployment(const Deployment& deployment,
                                                      std::shared_ptr<FilterServerProtocol> protocol,
                                                      ClockPtr clock) {
    FilterFetchOptions options;
    options.protocol = std::move(protocol);
    options.clock = std::move(clock);
    options.caFile = deployment.caFile().value_or("");
    options.fetchTimeout = deployment.fetchTimeout();
    options.limits = HTTPHeaderLimits::fromDeployment(deployment);
    return options;
}

}  // namespace kavlo
