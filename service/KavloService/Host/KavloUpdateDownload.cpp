// The package reply as the updater judges it, apart from the download so that the fuzz build can
// take it alone.
#include <string>

#include "platform/base/Error.h"
#include "service/KavloService/Host/KavloUpdate.h"

namespace kavlo {

OptError KavloUpdate::packageReplyError(const HTTPMessage& response, const HTTPBodyFraming& framing) {
    // Anything but a 200 is an error page.
    if (response.statusCode() != 200) {
        return Error::make(kURLErrorDomain, urlerror::kBadServerResponse,
                           "package request answered " + std::to_string(response.statusCode()));
    }
    if (framing.isComplete() || framing.hasFailed()) {
        return Error::make(kURLErrorDomain, urlerror::kBadServerResponse, "package reply without a body");
    }
    return std::nullopt;
}

std::optional<double> KavloUpdate::downloadProgress(const HTTPBodyFraming& framing) {
    // Progress moves only where the length is known; a chunked body jumps from 0 to 100.
    if (framing.kind() != HTTPBodyFraming::Kind::kLength || framing.contentLength() == 0) return std::nullopt;
    const double progress =
        static_cast<double>(framing.bodyBytesReceived()) / static_cast<double>(framing.contentLength());
    return progress > 1 ? 1.0 : progress;
}

}  // namespace kavlo
