// A REST answer mapped into the client's models: the status code and header fields of any
// answer into a ZoltResponse, its body into a sign-in verdict, and errors of any domain and
// code into the library's own cases. The mapping never invents what the answer did not say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "ZoltManager/Models/ZoltAnswer.h"
#include "ZoltManager/Models/ZoltResponse.h"
#include "ZoltManager/Models/ZoltResults.h"
#include "platform/value/Json.h"

namespace {

std::string_view take(std::string_view& rest) {
    const auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return piece;
}

using Kind = zolt::ZoltResponse::ResponseStatus::Kind;

Kind expectedKind(std::int64_t code) {
    switch (code) {
        case 200: return Kind::ok;
        case 400: return Kind::badRequest;
        case 401: return Kind::unauthorized;
        case 403: return Kind::forbidden;
        case 404: return Kind::notFound;
        case 408: return Kind::requestTimeout;
        case 504: return Kind::gatewayTimeout;
        default: return code >= 500 && code <= 599 ? Kind::serverError : Kind::other;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::int64_t code = 0;
    std::memcpy(&code, data, sizeof code);
    // Mostly codes a server may send, sometimes any 64-bit number.
    if ((code & 0x700) != 0x700) code = static_cast<std::int64_t>(static_cast<std::uint64_t>(code) % 1000);
    std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);

    kavlo::URLResponse answer;
    answer.statusCode = static_cast<long>(code);
    answer.url = std::string(take(rest));
    const std::string body(take(rest));
    answer.body = body;
    std::map<std::string, std::string> last;
    for (int i = 0; i < 16 && !rest.empty(); ++i) {
        std::string name(take(rest)), value(take(rest));
        last[name] = value;
        answer.headers.add(std::move(name), std::move(value));
    }

    const zolt::ZoltResponse response{std::optional<kavlo::URLResponse>(answer)};
    if (response.httpStatusCode() != answer.statusCode) std::abort();
    if (!response.response() || !response.response()->body.empty()) std::abort();
    const auto status = response.responseStatus();
    if (status.kind() != expectedKind(answer.statusCode)) std::abort();
    if (status.kind() == Kind::other ? status.code() != answer.statusCode : status.code() != 0) std::abort();
    // Repeated fields keep their last value; names are kept as the server wrote them.
    if (response.headers().totalItems() != last.size()) std::abort();
    for (const auto& [name, value] : last) {
        const kavlo::Value* kept = response.headers().value(name);
        if (!kept || !kept->asString() || *kept->asString() != value) std::abort();
    }
    if (response.description().find(answer.url) == std::string::npos) std::abort();

    zolt::ZoltResults results(body, response, std::nullopt);
    if (results.customError()) std::abort();
    // Only the library's own domain, and only its known codes, are its cases.
    const auto error =
        kavlo::Error::make(code & 1 ? zolt::ZoltResults::kCustomErrorDomain : answer.url.c_str(), code >> 1, "e");
    results.setError(error);
    if (const auto custom = results.customError()) {
        if (error.domain != zolt::ZoltResults::kCustomErrorDomain) std::abort();
        if (zolt::ZoltResults::makeError(*custom).code != error.code) std::abort();
    }

    auto parsed = kavlo::Json::parse(body);
    if (!parsed) return 0;
    const auto verdict = zolt::signInVerdict(parsed.value);
    if (verdict.success != (zolt::answerStatusCode(parsed.value) == "000")) std::abort();
    if (verdict.token && !verdict.success) std::abort();
    return 0;
}
