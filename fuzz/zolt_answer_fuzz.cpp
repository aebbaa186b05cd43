// A REST answer body as the REST client reads it: JSON of any shape, the session's status code
// inside it, and the masked copy its traces show. Never a crash; no member whose name marks a
// secret, and no e-mail address, survives the mask.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ZoltManager/Models/ZoltAnswer.h"
#include "ZoltManager/Private/ZoltTrace.h"
#include "platform/value/Json.h"

using kavlo::Value;

namespace {

void checkMasked(const Value& original, const Value& shown) {
    if (const auto* d = original.asDictionary()) {
        const auto* out = shown.asDictionary();
        if (!out || out->size() != d->size()) __builtin_trap();
        for (const auto& [key, value] : *d) {
            const Value* masked = shown.find(key);
            if (!masked) __builtin_trap();
            if (zolt::trace::isSecretKey(key) && !value.isNull()) {
                const std::string* text = masked->asString();
                if (!text || *text != zolt::trace::kMask) __builtin_trap();
            } else {
                checkMasked(value, *masked);
            }
        }
        return;
    }
    if (const auto* a = original.asArray()) {
        const auto* out = shown.asArray();
        if (!out || out->size() != a->size()) __builtin_trap();
        for (std::size_t i = 0; i < a->size(); ++i) checkMasked((*a)[i], (*out)[i]);
        return;
    }
    if (const std::string* text = original.asString()) {
        const auto at = text->find('@');
        const bool email = at != std::string::npos && at > 0 && text->find('.', at) != std::string::npos;
        if (email && (!shown.asString() || *shown.asString() != zolt::trace::kMask)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)zolt::trace::maskedJSON(bytes, (size & 1) != 0);
    auto parsed = kavlo::Json::parse(bytes);
    if (!parsed) return 0;
    if (const auto code = zolt::answerStatusCode(parsed.value)) {
        const Value* qor = parsed.value.find("qorResponse");
        if (!qor || !qor->find("status") || !qor->find("status")->stringFor("code")) __builtin_trap();
        (void)code;
    }
    checkMasked(parsed.value, zolt::trace::masked(parsed.value));
    return 0;
}
