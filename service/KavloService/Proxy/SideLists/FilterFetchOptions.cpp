#include "service/KavloService/Proxy/SideLists/FilterFetchOptions.h"

#include <utility>

#include "platform/deployment/Deployment.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"

namespace kavlo {

namespace {

constexpr std::size_t kBodyPieceSize = 1048576;

}  // namespace

HTTPExchangeRequest FilterFetchOptions::sideListRequest(const URL& listURL, const char* path,
                                                        std::size_t statusLineMaximum) const {
    HTTPExchangeRequest r = HTTPExchangeRequest::get(listURL, "text/plain");
    protocol->setSideListFields(r.message, path);
    r.sink = HTTPBodySink::memory(limits.maxBody);
    r.timeout = fetchTimeout;
    r.statusLineMaximum = statusLineMaximum;
    r.limits = limits;
    r.pieceSize = kBodyPieceSize;
    return r;
}

std::shared_ptr<HTTPExchange> FilterFetchOptions::makeExchange(ExecutorPtr queue, const ClockPtr& fallbackClock) const {
    return HTTPExchange::create(std::move(queue), {clock ? clock : fallbackClock, ioContext, caFile});
}

FilterFetchOptions FilterFetchOptions::fromDeployment(const Deployment& deployment,
                                                      std::shared_ptr<FilterServerProtocol> protocol, ClockPtr clock) {
    FilterFetchOptions options;
    options.protocol = std::move(protocol);
    options.clock = std::move(clock);
    options.caFile = deployment.caFile().value_or("");
    options.fetchTimeout = deployment.fetchTimeout();
    options.limits = HTTPHeaderLimits::fromDeployment(deployment);
    return options;
}

}  // namespace kavlo
