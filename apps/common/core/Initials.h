#pragma once

// The initials drawn on an avatar when a child or an account has no picture. Everything counts
// in graphemes (a letter with its marks, an emoji sequence) and is upper-cased by Unicode rules,
// so a name in any script keeps whole letters.

#include <string>
#include <string_view>

namespace kavlo::apps {

// UTF-8 in, UTF-8 out; words are separated by white space. The first grapheme of each of the
// first two words; empty for a name without letters.
std::string initialsOf(std::string_view name);

// The grey initials avatar of the home, wizard, disable and profile strips: a name of more than
// three graphemes gives its first three separated by single spaces ("emma" -> "E M M"), a
// shorter one its first, an empty one nothing.
std::string avatarInitials(std::string_view name);

// The coloured badge of the reassign strips: words split at each single space. One word: its
// grapheme, or its first two with a space between; several: the first grapheme of the first and
// of the last word ("anna maria smith" -> "A S"), either left out when its word is empty. When
// that gives nothing and both names are non-empty, the profile name's first grapheme.
std::string colouredBadgeInitials(std::string_view profileName, std::string_view accountName);

// Each word's first letter upper case, the rest lower case ("ada LOVELACE" -> "Ada Lovelace").
std::string capitalised(std::string_view text);

}  // namespace kavlo::apps
