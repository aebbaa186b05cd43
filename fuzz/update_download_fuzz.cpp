// A package download's reply as the updater reads it (through the exchange's header and body
// framing with the updater's bounds): never a crash; whether it is taken, the bytes stored and
// the digest over them do not depend on how the bytes were cut; progress stays from 0 to 1 and
// never goes back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/HTTPBodyFraming.h"
#include "common/HTTPMessage.h"
#include "service/KavloService/Host/KavloUpdate.h"

using namespace kavlo;

namespace {

struct Outcome {
    bool headerDone = false;
    bool taken = false;
    bool complete = false;
    bool failed = false;
    std::string stored;
};

Outcome download(std::string_view bytes, std::size_t cut) {
    Outcome out;
    HTTPHeaderLimits limits;
    limits.maxLineLength = KavloUpdate::kStatusLineMaximum;
    limits.maxFields = 64;
    limits.maxBody = 1 << 16;
    HTTPMessage reply = HTTPMessage::initEmptyResponse(limits);
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return out;
    if (!reply.appendData(bytes.substr(0, end + 4)) || !reply.isHeaderComplete()) return out;
    out.headerDone = true;
    HTTPBodyFraming framing =
        HTTPBodyFraming::forResponse(reply, "GET", HTTPBodyFramingLimits::fromHeaderLimits(limits, true));
    if (framing.hasFailed() || KavloUpdate::packageReplyError(reply, framing)) return out;
    out.taken = true;
    double last = 0;
    std::string_view body = bytes.substr(end + 4);
    while (!body.empty() && !framing.isComplete() && !framing.hasFailed()) {
        std::string payload;
        const std::size_t used = framing.consume(body.substr(0, cut), &payload);
        out.stored += payload;
        if (const auto progress = KavloUpdate::downloadProgress(framing)) {
            if (!(*progress >= last && *progress <= 1)) __builtin_trap();
            last = *progress;
        }
        if (used == 0) break;
        body.remove_prefix(used);
    }
    if (!framing.isComplete() && !framing.hasFailed()) framing.peerClosed();
    out.complete = framing.isComplete();
    out.failed = framing.hasFailed();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = 1 + data[0] % 97;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = download(bytes, bytes.size() + 1);
    const Outcome pieces = download(bytes, cut);
    if (whole.taken != pieces.taken || whole.complete != pieces.complete || whole.failed != pieces.failed ||
        whole.stored != pieces.stored) {
        __builtin_trap();
    }
    return 0;
}
