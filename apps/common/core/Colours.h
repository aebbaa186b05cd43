#pragma once

// Colours as the screens name them: red, green, blue of 255 and an alpha fraction, and the
// "rgb(r, g, b)" text a profile's picture field may carry for an initials avatar. Components are
// kept as given and clamped only when drawn.

#include <optional>
#include <string_view>

namespace kavlo::apps {

struct RGBColour {
    double red = 0, green = 0, blue = 0;  // of 255, not clamped
    double alpha = 1;

    // 0..255 for drawing.
    int clampedRed() const;
    int clampedGreen() const;
    int clampedBlue() const;
};

// Every "rgb(" and ")" is removed, the rest split at ","; with exactly three parts each gives its
// leading decimal integer (blanks and one sign allowed before it, 0 when there is none, saturated
// at the 32-bit range), otherwise (and with no text) the 128 grey. Never fails.
RGBColour colourFromRGBString(std::optional<std::string_view> text);

// The colours the screens share.
namespace colours {
inline constexpr RGBColour kAccent{49, 136, 244};
inline constexpr RGBColour kButtonTitle{251, 251, 251};
inline constexpr RGBColour kFieldBorder{237, 237, 242};
inline constexpr RGBColour kDivider{229, 229, 231};
inline constexpr RGBColour kPageDotIdle{178, 191, 206};
inline constexpr RGBColour kText{33, 37, 41};
inline constexpr RGBColour kSecondaryText{96, 104, 112};
inline constexpr RGBColour kError{214, 48, 49};
// The tile strips'.
inline constexpr RGBColour kRestingGrey{196, 196, 196};
inline constexpr RGBColour kPictureRing{251, 251, 251};
inline constexpr RGBColour kProfileNameText{63, 66, 96};
inline constexpr RGBColour kAccountNameText{31, 32, 36};
inline constexpr RGBColour kTypeText{102, 102, 102};
inline constexpr RGBColour kInitialsBackground{184, 187, 192};
inline constexpr RGBColour kHighlightedAvatar{123, 134, 156};
inline constexpr RGBColour kProfileTileName{68, 68, 68};
inline constexpr RGBColour kWhite{255, 255, 255};
inline constexpr RGBColour kSecondaryFill{226, 238, 253};
}  // namespace colours

}  // namespace kavlo::apps
