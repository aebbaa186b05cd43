#pragma once

// Checks of what a parent types: blanks trimmed the way the screens trim them, the e-mail address
// pattern of the reset form, and the partial-text rules of the numeric fields (age, hours,
// minutes), which run at every keystroke.

#include <string>
#include <string_view>

namespace kavlo::apps {

// Spaces and tabs removed at both ends (nothing else counts as a blank).
std::string trimBlanks(std::string_view text);

// The whole address matches [A-Z0-9a-z._%+-]+@([A-Za-z0-9-]+\.)+[A-Za-z]{2,4}.
bool isValidEmail(std::string_view address);

enum class NumberField { age, hours, minutes };

// Whether the field may hold `partial` (UTF-8) while it is being typed: empty, or decimal digits
// only (any Unicode decimal digit) whose value is not 0; hours and minutes at most two characters
// and at most 23 or 59.
bool isPartialNumberValid(NumberField field, std::string_view partial);

// Every character (UTF-8) a letter, a mark or a digit of any script; true for the empty text.
bool isAlphanumericText(std::string_view text);
// The length in UTF-16 units, as the screens' limits count.
std::size_t utf16Length(std::string_view text);

}  // namespace kavlo::apps
