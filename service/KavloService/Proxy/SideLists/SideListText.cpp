// The two side lists' texts, apart from their fetches so that the fuzz build can take them alone.
#include <string>
#include <vector>

#include "common/TextLines.h"
#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"
#include "service/KavloService/Proxy/SideLists/KavloAppControlList.h"
#include "service/KavloService/Proxy/SideLists/KavloSNIFetch.h"

namespace kavlo {

namespace {

// Ports the service itself listens on: redirecting them would loop.
constexpr int kReservedPorts[] = {60080, 60440, 60443};

std::string_view trimmed(std::string_view s) { return ascii::trim(s, ascii::kSpacesAndTabs); }

}  // namespace

bool KavloAppControlList::isAcceptablePort(std::string_view valueText, int* port) {
    auto v = ascii::parseDecimal<std::uint64_t>(valueText);
    if (!v || *v < 1 || *v > 65535) return false;
    const int p = static_cast<int>(*v);
    for (int reserved : kReservedPorts) {
        if (p == reserved) return false;
    }
    if (port) *port = p;
    return true;
}

std::optional<KavloAppControlList::ParsedList> KavloAppControlList::parseList(std::string_view text) {
    ParsedList list;
    for (std::string_view raw : splitLines(text)) {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        const auto comma = line.find(',');
        if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view key = trimmed(line.substr(0, comma));
        const std::string_view value = trimmed(line.substr(comma + 1));
        if (key == "interceptPort") {
            int port = 0;
            if (isAcceptablePort(value, &port)) list.ports.insert(port);
            else log::info("AppControlList: extra port skipped: ", std::string(value));
        } else if (key == "exemptAppId") {
            list.exemptIdentifiers.insert(std::string(value));
        }
    }
    return list;
}

std::optional<std::vector<std::string>> KavloSNIFetch::namesFromBody(std::string_view text) {
    if (!isStrictUTF8(text)) return std::nullopt;
    std::vector<std::string> out;
    for (std::string_view line : splitLines(text)) out.emplace_back(line);
    return out;
}

}  // namespace kavlo
