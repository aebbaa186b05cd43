#pragma once

// Colours as the screens name them: red, green, blue of 255 and an alpha fraction, and the
// "r,g,b" text a profile record may carry. Components are kept as given and clamped only when
// drawn.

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

// "49, 136, 244" (three decimal numbers, blanks allowed around each); none for anything else.
std::optional<RGBColour> colourFromRGBString(std::string_view text);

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
}  // namespace colours

}  // namespace kavlo::apps
