// HTTP header parser: never a crash; the verdict and the parse do not depend on how the bytes
// are cut; a parsed header serialises to bytes that parse to the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/HTTPMessage.h"

namespace {

using kavlo::HTTPHeaderLimits;
using kavlo::HTTPMessage;

HTTPHeaderLimits smallLimits() {
    HTTPHeaderLimits limits;
    limits.maxLineLength = 512;
    limits.maxFields = 24;
    limits.maxBody = 2048;
    return limits;
}

HTTPMessage fresh(bool request) {
    return request ? HTTPMessage::initEmptyRequest(smallLimits()) : HTTPMessage::initEmptyResponse(smallLimits());
}

// Feeds `bytes` in pieces of `chunk` bytes, or line by line when `chunk` is 0.
HTTPMessage parse(bool request, std::string_view bytes, std::size_t chunk) {
    HTTPMessage message = fresh(request);
    while (!bytes.empty()) {
        std::size_t n = chunk;
        if (n == 0) {
            const auto lf = bytes.find('\n');
            n = lf == std::string_view::npos ? bytes.size() : lf + 1;
        }
        n = std::min(n, bytes.size());
        if (!message.appendData(bytes.substr(0, n))) break;
        bytes.remove_prefix(n);
    }
    return message;
}

bool sameParse(const HTTPMessage& a, const HTTPMessage& b) {
    return a.isHeaderComplete() == b.isHeaderComplete() && a.failureReason() == b.failureReason() &&
           a.method() == b.method() && a.requestTarget() == b.requestTarget() && a.version() == b.version() &&
           a.statusCode() == b.statusCode() && a.reasonPhrase() == b.reasonPhrase() &&
           a.allHeaderFields() == b.allHeaderFields() && a.url() == b.url() && a.body() == b.body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool request = (data[0] & 1) == 0;
    const std::size_t chunk = 1 + (data[0] >> 1);  // 1...128
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const HTTPMessage whole = parse(request, bytes, bytes.size() + 1);
    if (!sameParse(whole, parse(request, bytes, 0))) __builtin_trap();
    if (!sameParse(whole, parse(request, bytes, chunk))) __builtin_trap();
    // Once the header is complete only the body bound can refuse.
    if (whole.isHeaderComplete() && !whole.failureReason().empty() && whole.failureReason() != "body too long") {
        __builtin_trap();
    }

    if (whole.isHeaderComplete()) {
        const kavlo::Data wire = whole.messageData();
        const std::string_view wireText(reinterpret_cast<const char*>(wire.data()), wire.size());
        // Joined repeats may make a line longer than the small limits: parse with the defaults.
        HTTPMessage again = request ? HTTPMessage::initEmptyRequest() : HTTPMessage::initEmptyResponse();
        if (!again.appendData(wireText) || !again.isHeaderComplete()) __builtin_trap();
        if (again.method() != whole.method() || again.requestTarget() != whole.requestTarget() ||
            again.statusCode() != whole.statusCode() || again.reasonPhrase() != whole.reasonPhrase() ||
            again.allHeaderFields() != whole.allHeaderFields() || again.url() != whole.url() ||
            again.body() != whole.body() || again.messageData() != wire) {
            __builtin_trap();
        }
        // Setting a field with outside text never adds a line.
        HTTPMessage edited = again;
        const std::string_view value = bytes.substr(0, std::min<std::size_t>(bytes.size(), 64));
        if (edited.setHeaderField("X-Fuzz", value)) {
            const kavlo::Data out = edited.messageData();
            HTTPMessage reread = request ? HTTPMessage::initEmptyRequest() : HTTPMessage::initEmptyResponse();
            if (!reread.appendData(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())) ||
                reread.allHeaderFields().size() != edited.allHeaderFields().size()) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
