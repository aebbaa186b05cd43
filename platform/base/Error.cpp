#include "platform/base/Error.h"

namespace kavlo {

Error Error::make(std::string domain, std::int64_t code, std::string description) {
    Dictionary info;
    info[kLocalizedDescriptionKey] = Value(std::move(description));
    return Error(std::move(domain), code, std::move(info));
}

std::string Error::localizedDescription() const {
    auto it = userInfo.find(kLocalizedDescriptionKey);
    if (it != userInfo.end()) {
        if (auto* s = it->second.asString()) return *s;
    }
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::optional<std::string> Error::localizedFailureReason() const {
    auto it = userInfo.find(kLocalizedFailureReasonKey);
    if (it != userInfo.end()) {
        if (auto* s = it->second.asString()) return *s;
    }
    return std::nullopt;
}

Value Error::toValue() const {
    Dictionary d;
    d["domain"] = Value(domain);
    d["code"] = Value(code);
    d["userInfo"] = Value(userInfo);
    return Value(std::move(d));
}

std::optional<Error> Error::fromValue(const Value& v) {
    auto* domain = v.stringFor("domain");
    auto code = v.find("code") ? v.find("code")->asInteger() : std::nullopt;
    if (!domain || !code) return std::nullopt;
    Error e(*domain, *code);
    if (auto* info = v.dictionaryFor("userInfo")) e.userInfo = *info;
    return e;
}

}  // namespace kavlo
