#pragma once

// What a fetch of one of the filter server's side lists (the TLS server-name lists, the
// application control list) is made with.

#include <memory>
#include <string>

#include "common/HTTPMessage.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/AsyncSocket.h"
#include "service/KavloService/Base/HTTPExchange.h"

namespace kavlo {

class Deployment;
class FilterServerProtocol;

struct FilterFetchOptions {
    // Builds the side-list fields and the authentication hash (required).
    std::shared_ptr<FilterServerProtocol> protocol;
    ClockPtr clock;             // null: the system clock
    IoContextPtr ioContext;     // null: the shared pool
    std::string caFile;         // extra trust anchors (KAVLO_CA_FILE)
    double fetchTimeout = 120;  // the whole fetch (KAVLO_FETCH_TIMEOUT)
    HTTPHeaderLimits limits;    // header line, field count and body size

    // The GET of the list at `listURL` (the filter address and the profile's token) with the
    // side-list fields for `path`, read under these limits and time-out.
    HTTPExchangeRequest sideListRequest(const URL& listURL, const char* path, std::size_t statusLineMaximum) const;
    // An exchange whose completions and socket events run on `queue`.
    std::shared_ptr<HTTPExchange> makeExchange(ExecutorPtr queue, const ClockPtr& fallbackClock) const;

    // The trust anchors, the overall time-out and the limits of the deployment.
    static FilterFetchOptions fromDeployment(const Deployment& deployment,
                                             std::shared_ptr<FilterServerProtocol> protocol, ClockPtr clock = nullptr);
};

}  // namespace kavlo
