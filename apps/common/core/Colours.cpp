#include "apps/common/core/Colours.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace kavlo::apps {

namespace {

int clamp255(double v) { return std::isfinite(v) ? static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))) : 0; }

std::optional<double> number(std::string_view part) {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

int RGBColour::clampedRed() const { return clamp255(red); }
int RGBColour::clampedGreen() const { return clamp255(green); }
int RGBColour::clampedBlue() const { return clamp255(blue); }

std::optional<RGBColour> colourFromRGBString(std::string_view text) {
    double parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = text.find(',');
        if ((i < 2) != (comma != std::string_view::npos)) return std::nullopt;
        auto v = number(text.substr(0, comma));
        if (!v) return std::nullopt;
        parts[i] = *v;
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return RGBColour{parts[0], parts[1], parts[2]};
}

}  // namespace kavlo::apps
