#include "ZoltManager/Private/ZoltTrace.h"

#include <array>

#include "platform/base/AsciiText.h"
#include "platform/value/Json.h"

namespace zolt::trace {

namespace {

// Name fragments of members that carry credentials or personal addresses: session and
// sessionless tokens, filter tokens, passwords and their hashes, client identities, keys,
// e-mail addresses, dashboard and other addresses handed to one child.
constexpr std::array<std::string_view, 13> kSecretFragments{
    "token", "password",  "passwd", "identity", "hash",          "secret",   "key",
    "mail",  "dashboard", "url",    "cookie",   "authorization", "checksum",
};

bool looksLikeEmail(std::string_view s) {
    auto at = s.find('@');
    return at != std::string_view::npos && at > 0 && s.find('.', at) != std::string_view::npos;
}

}  // namespace

void write(unsigned levelMask, kavlo::log::Level level, std::string_view text) {
    if (!enabled(levelMask, level)) return;
    kavlo::log::write(level, text);
}

bool isSecretKey(std::string_view key) {
    const std::string k = kavlo::ascii::lowercased(key);
    for (std::string_view f : kSecretFragments) {
        if (k.find(f) != std::string::npos) return true;
    }
    return false;
}

kavlo::Value masked(const kavlo::Value& value) {
    if (const auto* d = value.asDictionary()) {
        kavlo::Dictionary out;
        for (const auto& [k, v] : *d) {
            if (isSecretKey(k) && !v.isNull()) {
                out.emplace(k, kavlo::Value(std::string(kMask)));
            } else {
                out.emplace(k, masked(v));
            }
        }
        return out;
    }
    if (const auto* a = value.asArray()) {
        kavlo::Array out;
        out.reserve(a->size());
        for (const auto& v : *a) out.push_back(masked(v));
        return out;
    }
    if (const auto* s = value.asString(); s && looksLikeEmail(*s)) return kavlo::Value(std::string(kMask));
    return value;
}

std::string maskedJSON(std::string_view bytes, bool pretty) {
    auto parsed = kavlo::Json::parse(bytes);
    if (!parsed || !(parsed.value.isDictionary() || parsed.value.isArray())) return {};
    return kavlo::Json::serialize(masked(parsed.value), pretty);
}

std::string headerValue(std::string_view name, std::string_view value) {
    if (isSecretKey(name)) return std::string(kMask);
    return std::string(value);
}

}  // namespace zolt::trace
