#pragma once

// How the account reads loosely typed server and store values: a number may arrive as text and
// a text as a number, and both mean the same.

#include <cstdint>
#include <string>

#include "platform/base/Value.h"

namespace kavlo {

// The value's leading integer: integers as they are, reals truncated, booleans 0 or 1, text
// read like "  -12abc" -> -12 (0 when it starts with no number, saturating when too long);
// anything else 0.
std::int64_t integerValue(const Value& value);
// The value as text: text as it is, numbers in decimal, booleans "1" or "0"; anything else
// (and a missing value) the empty text.
std::string textValue(const Value* value);

}  // namespace kavlo
