// Body framing of outside replies and requests: a header, then body bytes fed in pieces whose
// sizes come from the input. The decoded payload must match the byte count, and nothing may be
// consumed after the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/HTTPBodyFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool request = data[0] & 1;
    const std::size_t step = 1 + data[1] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto end = input.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;

    auto message = request ? kavlo::HTTPMessage::initEmptyRequest() : kavlo::HTTPMessage::initEmptyResponse();
    if (!message.appendData(input.substr(0, end + 4)) || !message.isHeaderComplete()) return 0;
    kavlo::HTTPBodyFraming::Limits limits;
    limits.maxLineLength = 1024;
    limits.maxTrailerLines = 16;
    limits.maxBody = 1 << 20;
    auto framing = request ? kavlo::HTTPBodyFraming::forRequest(message, limits)
                           : kavlo::HTTPBodyFraming::forResponse(message, (data[0] & 2) ? "HEAD" : "GET", limits);
    auto body = input.substr(end + 4);
    std::string payload;
    while (!body.empty()) {
        const auto piece = body.substr(0, step);
        const auto n = framing.consume(piece, &payload);
        if (n > piece.size()) std::abort();
        if ((framing.isComplete() || framing.hasFailed()) && framing.consume("x") != 0) std::abort();
        if (n == 0) break;
        body.remove_prefix(n);
    }
    framing.peerClosed();
    if (payload.size() != framing.bodyBytesReceived() && !framing.hasFailed()) std::abort();
    return 0;
}
