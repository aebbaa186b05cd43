#pragma once

// Readers for the values of the service's control replies, which carry numbers and switches
// mostly as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Value.h"

namespace kavlo::ui {

// An integer, or a text that is a decimal integer as a whole (optional sign, white space around
// it); none otherwise, also when out of range.
std::optional<std::int64_t> decimalInteger(const Value* value);
// A boolean as it is, a number when not 0, a text the way the original platform read it:
// after white space, a sign and zeros, true when it starts with Y, y, T, t or 1 to 9.
bool boolValue(const Value* value);

const Value* member(const Dictionary& dictionary, std::string_view key);
const Dictionary* dictionaryMember(const Dictionary& dictionary, std::string_view key);
const Array* arrayMember(const Dictionary& dictionary, std::string_view key);
std::optional<std::string> stringMember(const Dictionary& dictionary, std::string_view key);

}  // namespace kavlo::ui
