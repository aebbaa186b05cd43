// A redirect as the URL session meets it: a request (method, URL, fields, allowed schemes) and
// a 3xx answer's status and Location, all from the fuzzer's bytes. The proposed next request
// keeps credentials only for the same origin, becomes a bodiless GET where a browser would, and
// goes out only with an allowed scheme and a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/URLSession.h"

namespace {

// "scheme://host[:port]" of a redacted URL, or empty when it did not parse.
std::string origin(const std::string& url) {
    const std::string redacted = kavlo::urlsession::redactedURL(url);
    const auto scheme = redacted.find("://");
    if (scheme == std::string::npos) return {};
    return redacted.substr(0, redacted.find('/', scheme + 3));
}

std::string_view take(std::string_view& rest) {
    const auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavlo;
    if (size < 3) return 0;
    static const long kStatuses[] = {300, 301, 302, 303, 304, 305, 306, 307, 308, 200, 399, 0};
    static const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "post", "DELETE", "G ET", ""};
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    const unsigned flags = data[2];
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);

    URLRequest request;
    request.method = kMethods[data[1] % std::size(kMethods)];
    request.url = std::string(take(rest));
    const bool hasLocation = (flags & 1) == 0;
    const std::string location(take(rest));
    request.body = "a=1";
    request.headers.add("Authorization", "Bearer secret");
    request.headers.add("Cookie", "session=secret");
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    if (flags & 2) request.headers.add(std::string(take(rest)), std::string(take(rest)));
    if (flags & 4) request.allowedSchemes = {"https"};
    if (flags & 8) request.allowedSchemes = {std::string(take(rest))};

    auto proposed = urlsession::redirectedRequest(request, status, hasLocation ? location.c_str() : nullptr);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (proposed.has_value() != (redirect && hasLocation)) std::abort();
    if (!proposed) return 0;
    if (proposed->url != location) std::abort();

    const bool keptCredentials = proposed->headers.contains("Authorization") || proposed->headers.contains("Cookie");
    if (keptCredentials) {
        const std::string from = origin(request.url);
        if (from.empty() || from != origin(proposed->url)) std::abort();
    }
    const bool toGet =
        (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
    if (toGet && (proposed->method != "GET" || !proposed->body.empty() || proposed->headers.contains("Content-Type"))) {
        std::abort();
    }
    if (!toGet && (proposed->method != request.method || proposed->body != request.body)) std::abort();

    std::string protocols;
    if (urlsession::checkRequest(*proposed, protocols)) return 0;
    const std::string to = origin(proposed->url);
    const bool https = to.rfind("https://", 0) == 0;
    const bool http = to.rfind("http://", 0) == 0;
    if (!https && !http) std::abort();
    if (to.size() == (https ? 8u : 7u)) std::abort();  // no host
    if (protocols.find(https ? "https" : "http") == std::string::npos) std::abort();
    if (http && protocols.find("http,") == std::string::npos && protocols != "http") std::abort();
    for (const auto& [name, value] : proposed->headers.fields()) {
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
        if (name.empty()) std::abort();
    }
    return 0;
}
