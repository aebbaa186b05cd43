#pragma once

// How the facade reads members of a reply: as their "%@" text, as received, or as a list.

#include <optional>
#include <string>

#include "common/TextForm.h"
#include "platform/base/Value.h"

namespace kavlo::wstext {

// The text of a member; none when it is absent or null ("(null)" and "<null>").
inline std::optional<std::string> textOrAbsent(const Value* v) {
    if (!v || v->isNull()) return std::nullopt;
    return describe(*v);
}

// A member as received; none when it is absent or null.
inline std::optional<Value> asReceived(const Value* v) {
    if (!v || v->isNull()) return std::nullopt;
    return *v;
}

// The elements of a list member; none for anything else.
inline const Array& listOf(const Value* v) {
    static const Array empty;
    const Array* a = v ? v->asArray() : nullptr;
    return a ? *a : empty;
}

}  // namespace kavlo::wstext
