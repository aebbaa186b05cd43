#pragma once

// Line splitting and the UTF-8 check for the plain-text lists the filter server sends.

#include <string_view>
#include <vector>

namespace kavlo {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool isStrictUTF8(std::string_view text);

// Splits at every newline character: LF, VT, FF, CR, NEL and the Unicode line and paragraph
// separators (in UTF-8). Each break ends one line, so "a\r\nb" is "a", "", "b" and a text
// ending in a break ends in an empty line; an empty text is one empty line.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace kavlo
