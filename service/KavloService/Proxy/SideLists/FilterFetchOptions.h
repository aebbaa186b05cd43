#pragma once

// What a fetch of one of the filter server's side lists (the TLS server-name lists, the
// application control list) is made with.

#include <memory>
#include <string>

#include "common/HTTPMessage.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/AsyncSocket.h"

namespace kavlo {

class Deployment;
class FilterServerProtocol;

struct FilterFetchOptions {
    // Builds the side-list fields and the authentication hash (required).
    std::shared_ptr<FilterServerProtocol> protocol;
    ClockPtr clock;               // null: the system clock
    IoContextPtr ioContext;       // null: the shared pool
    std::string caFile;           // extra trust anchors (KAVLO_CA_FILE)
    double fetchTimeout = 120;    // the whole fetch (KAVLO_FETCH_TIMEOUT)
    HTTPHeaderLimits limits;      // header line, field count and body size

    // The trust anchors, the overall time-out and the limits of the deployment.
    static FilterFetchOptions fromDeployment(const Deployment& deployment,
                                             std::shared_ptr<FilterServerProtocol> protocol,
                                             ClockPtr clock = nullptr);
};

}  // namespace kavlo
