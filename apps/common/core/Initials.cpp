#include "apps/common/core/Initials.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace kavlo::apps {

namespace {

icu::UnicodeString fromUTF8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The graphemes of `text`, each as its own text.
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return out;
    it->setText(text);
    for (std::int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        out.emplace_back(text, start, end - start);
    }
    return out;
}

std::string upper(icu::UnicodeString s) {
    s.toUpper(icu::Locale::getRoot());
    return toUTF8(s);
}

}  // namespace

std::string initialsOf(std::string_view name) {
    icu::UnicodeString initials;
    int words = 0;
    bool atWordStart = true;
    for (const auto& g : graphemes(fromUTF8(name))) {
        if (words >= 2) break;
        if (u_isUWhiteSpace(g.char32At(0))) {
            atWordStart = true;
            continue;
        }
        if (!atWordStart) continue;
        atWordStart = false;
        initials.append(g);
        ++words;
    }
    return upper(initials);
}

std::string avatarInitials(std::string_view name) {
    const auto g = graphemes(fromUTF8(name));
    if (g.empty()) return {};
    if (g.size() <= 3) return upper(g[0]);
    icu::UnicodeString out(g[0]);
    out.append(u' ').append(g[1]).append(u' ').append(g[2]);
    return upper(out);
}

std::string colouredBadgeInitials(std::string_view profileName, std::string_view accountName) {
    std::vector<std::string_view> words;
    std::string_view rest = profileName;
    for (;;) {
        const std::size_t space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    icu::UnicodeString out;
    if (words.size() == 1) {
        const auto g = graphemes(fromUTF8(words[0]));
        if (g.size() == 1) out = g[0];
        else if (g.size() > 1) out.append(g[0]).append(u' ').append(g[1]);
    } else {
        const auto first = graphemes(fromUTF8(words.front()));
        const auto last = graphemes(fromUTF8(words.back()));
        if (!first.empty()) out.append(first[0]);
        if (!last.empty()) {
            if (!out.isEmpty()) out.append(u' ');
            out.append(last[0]);
        }
    }
    if (out.isEmpty() && !accountName.empty() && !profileName.empty()) {
        const auto g = graphemes(fromUTF8(profileName));
        if (!g.empty()) out = g[0];
    }
    return upper(out);
}

std::string capitalised(std::string_view text) {
    icu::UnicodeString s = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    s.toTitle(words.get(), icu::Locale::getRoot());
    return toUTF8(s);
}

}  // namespace kavlo::apps
