#pragma once

// Reading a control command's parameters: a value of the wrong kind counts as absent.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Value.h"

namespace kavlo::uiparams {

inline const Value* param(const Dictionary* params, std::string_view key) {
    if (!params) return nullptr;
    auto it = params->find(key);
    return it == params->end() ? nullptr : &it->second;
}

inline std::optional<std::string> text(const Value* value) {
    if (!value || !value->isString()) return std::nullopt;
    return *value->asString();
}

inline std::optional<std::string> text(const Dictionary* params, std::string_view key) {
    return text(param(params, key));
}

}  // namespace kavlo::uiparams
