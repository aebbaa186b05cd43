// Set-Cookie lines kept apart across the filter server, apart from the protocol object so that the
// fuzz build can take them alone.
#include <string>

#include "platform/base/AsciiText.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"

namespace kavlo {

std::optional<std::string> FilterServerProtocol::encodeCookiesInString(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string& in = *value;
    std::string out;
    out.reserve(in.size() + 32);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != ',') {
            out += in[i];
            continue;
        }
        // A further cookie: a name and "=" before the next comma or semicolon.
        bool startsCookie = false;
        for (std::size_t j = i + 1; j < in.size() && in[j] != ',' && in[j] != ';'; ++j) {
            if (in[j] == '=') {
                startsCookie = true;
                break;
            }
        }
        if (startsCookie) {
            out += ';';
            out += kSetCookiePrefix;
        } else {
            out += ',';
        }
    }
    return out;
}

Data FilterServerProtocol::decodeCookieKeysFromMessageData(const Data& messageData) {
    static constexpr std::string_view kMarker = FilterServerProtocol::kSetCookiePrefix;
    static constexpr std::string_view kLineBreak = "\r\nSet-Cookie:";
    const std::string_view bytes(reinterpret_cast<const char*>(messageData.data()), messageData.size());

    Data out;
    out.reserve(messageData.size() + 64);
    auto append = [&out](std::string_view part) { out.insert(out.end(), part.begin(), part.end()); };

    std::size_t pos = 0;
    bool inHeader = true;
    while (pos < bytes.size()) {
        if (!inHeader) {
            append(bytes.substr(pos));
            break;
        }
        std::size_t end = bytes.find("\r\n", pos);
        const std::size_t lineEnd = end == std::string_view::npos ? bytes.size() : end + 2;
        std::string_view line = bytes.substr(pos, lineEnd - pos);
        const std::string_view content = line.substr(0, end == std::string_view::npos ? line.size() : line.size() - 2);
        if (content.empty()) inHeader = false;  // the empty line: the body (if any) follows as it is

        const std::size_t colon = content.find(':');
        if (colon != std::string_view::npos && ascii::iequals(content.substr(0, colon), "Set-Cookie")) {
            std::size_t at = 0;
            while (true) {
                const std::size_t hit = line.find(kMarker, at);
                if (hit == std::string_view::npos) break;
                append(line.substr(at, hit - at));
                append(kLineBreak);
                at = hit + kMarker.size();
            }
            append(line.substr(at));
        } else {
            append(line);
        }
        pos = lineEnd;
    }
    return out;
}

}  // namespace kavlo
