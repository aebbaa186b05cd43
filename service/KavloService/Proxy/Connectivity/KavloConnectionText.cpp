// The public-address answer's text, apart from the fetch so that the fuzz build can take it alone.
#include <string>

#include "common/URL.h"
#include "platform/regex/Regex.h"
#include "service/KavloService/Proxy/Connectivity/KavloConnection.h"

namespace kavlo {

// The quoted value only: a greedy capture would run to the last quote of the line.
const Regex& KavloConnection::addressExpression() {
    static const Regex expression("(?<=\"My-IP\" : \")([^\"]*)(?=\")");
    return expression;
}

KavloConnection::AddressField KavloConnection::publicIPInText(std::string_view text, std::string* address) {
    auto match = addressExpression().firstMatch(text);
    if (!match) return AddressField::kAbsent;
    std::string value = match->group(1);
    if (!isDottedQuad(value)) return AddressField::kInvalid;
    if (address) *address = std::move(value);
    return AddressField::kValid;
}

bool KavloConnection::isDottedQuad(std::string_view text) { return parseDottedQuad(text).has_value(); }

}  // namespace kavlo
