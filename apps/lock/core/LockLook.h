#pragma once

// What the lock screen shows for a kind of block: headline, colours, switch icon, the end-time
// line, and the limits of the grace-time note.

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/common/core/Colours.h"

namespace kavlo::lock {

struct KindLook {
    std::string kind;  // the row chosen: "nighttime", "familytime" or "daytime" for any other
    std::string headline;
    apps::RGBColour textColour;
    apps::RGBColour buttonColour;
    apps::RGBColour switchColour;
    std::string switchIcon;
};

KindLook lookOfKind(std::string_view kind);
bool isKnownKind(std::string_view kind);

// "h:mm am" / "h:mm pm" of a minute of the day; 1440 (the end of the day) reads midnight.
std::string endTimeText(std::int64_t minuteOfDay);
// "This block ends at h:mm am".
std::string endLineText(std::int64_t minuteOfDay);

inline constexpr const char* kSwitchUserTitle = "Switch user";
inline constexpr const char* kLogOutTitle = "Log out";

// The grace-time note keeps at most this many characters as the user sees them.
inline constexpr std::size_t kGraceNoteLimit = 100;
// The first `kGraceNoteLimit` user-visible characters (grapheme clusters) of `note`.
std::string cutGraceNote(std::string_view note);
// The minutes asked for: the text of a choice before its first space.
std::string graceTimeMinutes(std::string_view choice);

}  // namespace kavlo::lock
