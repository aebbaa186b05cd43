#include "apps/common/core/Initials.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace kavlo::apps {

std::string initialsOf(std::string_view name) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return {};
    graphemes->setText(text);
    icu::UnicodeString initials;
    int words = 0;
    bool atWordStart = true;
    for (std::int32_t start = graphemes->first(), end = graphemes->next(); end != icu::BreakIterator::DONE && words < 2;
         start = end, end = graphemes->next()) {
        const UChar32 first = text.char32At(start);
        if (u_isUWhiteSpace(first)) {
            atWordStart = true;
            continue;
        }
        if (!atWordStart) continue;
        atWordStart = false;
        initials.append(text, start, end - start);
        ++words;
    }
    initials.toUpper(icu::Locale::getRoot());
    std::string out;
    initials.toUTF8String(out);
    return out;
}

}  // namespace kavlo::apps
