// URL parser: never a crash; what it accepts writes back to text that parses to the same URL,
// and standardising is stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kavlo::URL;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)URL::isOriginForm(text);
    if (const auto hostPort = URL::parseHostPort(text)) {
        if (hostPort->host.empty()) __builtin_trap();
    }

    const auto url = URL::parse(text);
    if (!url) return 0;
    if (URL::parse(url->absoluteString()) != url) __builtin_trap();
    const auto hostPort = URL::parseHostPort(url->authority());
    if (!hostPort || hostPort->host != url->host() || hostPort->port != url->port()) __builtin_trap();
    if (!URL::isOriginForm(url->originForm())) __builtin_trap();
    const auto rebuilt = URL::fromOriginForm(url->scheme(), url->authority(), url->originForm());
    if (!rebuilt || rebuilt->host() != url->host() || rebuilt->query() != url->query()) __builtin_trap();

    const URL standard = url->standardized();
    if (standard.standardized() != standard) __builtin_trap();
    if (URL::parse(standard.absoluteString()) != standard) __builtin_trap();
    if (!standard.path().empty() && standard.path()[0] != '/') __builtin_trap();
    return 0;
}
