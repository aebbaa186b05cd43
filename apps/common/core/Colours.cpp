#include "apps/common/core/Colours.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/log/Log.h"

namespace kavlo::apps {

namespace {

int clamp255(double v) { return std::isfinite(v) ? static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))) : 0; }

void removeAll(std::string& s, std::string_view what) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// The leading decimal integer of `part`, as a C library integer reader takes it.
double leadingInteger(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || (part[i] >= '\t' && part[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
    std::int64_t v = 0;
    constexpr std::int64_t kLimit = INT64_C(1) << 31;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
        v = std::min<std::int64_t>(v * 10 + (part[i] - '0'), kLimit);
    if (negative) return static_cast<double>(std::max<std::int64_t>(-v, -kLimit));
    return static_cast<double>(std::min<std::int64_t>(v, kLimit - 1));
}

}  // namespace

int RGBColour::clampedRed() const { return clamp255(red); }
int RGBColour::clampedGreen() const { return clamp255(green); }
int RGBColour::clampedBlue() const { return clamp255(blue); }

RGBColour colourFromRGBString(std::optional<std::string_view> text) {
    RGBColour out{128, 128, 128};
    if (text) {
        std::string s(*text);
        removeAll(s, "rgb(");
        removeAll(s, ")");
        std::vector<std::string_view> parts;
        std::string_view rest(s);
        for (;;) {
            const std::size_t comma = rest.find(',');
            parts.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (parts.size() == 3)
            out = RGBColour{leadingInteger(parts[0]), leadingInteger(parts[1]), leadingInteger(parts[2])};
    }
    log::verbose(static_cast<std::int64_t>(out.red), " ", static_cast<std::int64_t>(out.green), " ",
                 static_cast<std::int64_t>(out.blue));
    return out;
}

}  // namespace kavlo::apps
