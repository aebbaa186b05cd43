#pragma once

// The text forms the system's messages and replies use.

#include <string>

#include "platform/base/Value.h"

namespace kavlo {

// printf's "%f" under the C locale, whatever the process locale is: "1.500000".
std::string formatF(double value);

// The "%@" text of a value: a string unchanged, an integer in decimal, a real in its shortest
// form (an integral real without ".0"), a boolean "1"/"0", null "<null>".
std::string describe(const Value& value);
// The "%@" text of a member that may be absent: "(null)" when absent.
std::string describe(const Value* value);

}  // namespace kavlo
