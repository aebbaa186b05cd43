#pragma once

// The initials drawn on an avatar when a child or an account has no picture: the first grapheme
// of each of the first two words, in Unicode upper case, so a name in any script keeps whole
// letters.

#include <string>
#include <string_view>

namespace kavlo::apps {

// UTF-8 in, UTF-8 out; words are separated by white space. Empty for a name without letters.
std::string initialsOf(std::string_view name);

}  // namespace kavlo::apps
