#pragma once

// How the control commands read the texts, switches and numbers of their parameters. Pure: the
// commands call these on the parsed property list, and they can be tried without a connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Value.h"

namespace kavlo::uiparams {

// A switch parameter's truth value: a boolean as it is; a number when not 0; a text when,
// after leading white space, a sign and leading zeros, it starts with Y, y, T, t or 1 to 9;
// anything else (and absent) false.
bool switchValue(const Value* value);
// Decimal text as a signed 64-bit integer: leading white space and a sign allowed, reading
// stops at the first other character; none without digits or outside the range.
std::optional<std::int64_t> decimalIntegerFromText(std::string_view text);
// Trims spaces and tabs (the Unicode space separators and U+0009) from both ends.
std::string_view trimSpacesAndTabs(std::string_view text);

// A number parameter, as decimal text or a number; absent (or of another kind) reads as 0.
std::int64_t numberParam(const Dictionary& params, const char* key);
// The last path component of a dashboard address (the child's dashboard token).
std::optional<std::string> lastPathComponent(const std::optional<std::string>& url);
// The user id a status request asks about: "macuser" a dictionary whose "uid" is decimal
// text; `uidText` gets that text when it reads.
std::optional<std::int64_t> requestedUid(const Dictionary* params, std::string* uidText);

}  // namespace kavlo::uiparams
