#include "apps/lock/core/LockLook.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>

#include "apps/lock/core/ScreenTimeArguments.h"

namespace kavlo::lock {

KindLook lookOfKind(std::string_view kind) {
    if (kind == kNighttime)
        return {kNighttime,       "Get Some Sleep, Good Night!", {175, 175, 226}, {21, 21, 79}, {223, 223, 255},
                "nighttimeSwitch"};
    if (kind == kFamilytime)
        return {kFamilytime,       "It\u2019s Familytime. Enjoy yourself!", {17, 17, 17}, {104, 90, 77}, {49, 42, 30},
                "familytimeSwitch"};
    return {kDaytime, "Blocked", {255, 255, 255}, {28, 98, 102}, {255, 255, 255}, "daytimeSwitch"};
}

bool isKnownKind(std::string_view kind) { return kind == kNighttime || kind == kDaytime || kind == kFamilytime; }

std::string endTimeText(std::int64_t minuteOfDay) {
    std::int64_t m = minuteOfDay % 1440;
    if (m < 0) m += 1440;
    const std::int64_t minutes = m % 60;
    std::int64_t hour;
    const char* suffix;
    if (m < 720) {
        hour = m < 60 ? 12 : m / 60;
        suffix = "am";
    } else {
        hour = m - 720 < 60 ? 12 : m / 60 - 12;
        suffix = "pm";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld %s", static_cast<long long>(hour), static_cast<long long>(minutes),
                  suffix);
    return text;
}

std::string endLineText(std::int64_t minuteOfDay) { return "This block ends at " + endTimeText(minuteOfDay); }

std::string cutGraceNote(std::string_view note) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(note.data(), note.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return {};
    graphemes->setText(text);
    std::int32_t end = graphemes->first();
    for (std::size_t n = 0; n < kGraceNoteLimit; ++n) {
        const std::int32_t next = graphemes->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string out;
    text.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::string graceTimeMinutes(std::string_view choice) { return std::string(choice.substr(0, choice.find(' '))); }

}  // namespace kavlo::lock
