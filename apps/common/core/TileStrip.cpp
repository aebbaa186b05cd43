#include "apps/common/core/TileStrip.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "apps/common/core/Initials.h"
#include "platform/value/Json.h"

namespace kavlo::apps {

namespace {

long long whole(double v) { return static_cast<long long>(std::trunc(v)); }

bool ascii(char c, const char* set) { return std::string_view(set).find(c) != std::string_view::npos; }

}  // namespace

StripLayout stripLayout(std::size_t tiles, double pitch, double scrollWidth, bool centre) {
    const double width = static_cast<double>(tiles) * pitch;
    if (scrollWidth > width) return {centre ? (scrollWidth - width) / 2 : 0, scrollWidth};
    return {0, width};
}

ArrowState arrowsAtOpen(std::size_t tiles, double pitch, double scrollX, double clipWidth) {
    const long long first = whole(scrollX / pitch);
    const long long visible = whole(clipWidth / pitch);
    return {first > 0, static_cast<long long>(tiles) > first + visible};
}

PageStep pageTarget(int count, int direction, double documentWidth, double clipX, double clipWidth, double pitch) {
    const long long total = whole(documentWidth / pitch);
    const long long first = whole(clipX / pitch);
    const long long visible = whole(clipWidth / pitch);
    double x = 0;
    if (direction == kTowardsFirst) {
        x = count < first ? static_cast<double>(first - count) * pitch : 0;
    } else {
        const long long remaining = total - (first + visible);
        x = remaining < count ? static_cast<double>(first + remaining) * pitch
                              : static_cast<double>(first + count) * pitch;
    }
    x = std::max(0.0, x);
    return {x, {x > 0, x < documentWidth - static_cast<double>(visible) * pitch}};
}

bool hasSchemeAndHost(std::string_view a) {
    const std::size_t colon = a.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    if (!std::isalpha(static_cast<unsigned char>(a[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = a[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && !ascii(c, "+-.")) return false;
    }
    std::string_view rest = a.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::size_t port = authority.rfind(':');
    if (port != std::string_view::npos && authority.find(']') == std::string_view::npos)
        authority = authority.substr(0, port);
    return !authority.empty();
}

bool pictureDownloadAllowed(std::string_view address, bool allowHttp) {
    if (!hasSchemeAndHost(address)) return false;
    auto starts = [&](std::string_view scheme) {
        if (address.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return false;
        }
        return true;
    };
    return starts("https://") || (allowHttp && starts("http://"));
}

std::optional<std::string> thumbnailFileName(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 64) return std::nullopt;
    for (const char c : identifier) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return std::nullopt;
        if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
    }
    return std::string(identifier) + ".png";
}

PictureChoice choosePicture(const ui::KavloProfile& profile, BadgeStyle style,
                            const std::optional<std::string>& pictureFile, std::string_view accountName) {
    PictureChoice c;
    const std::string name = profile.name.value_or("");
    const std::string address = profile.thumbnailURL.value_or("");
    if (pictureFile) {
        c.kind = PictureKind::file;
        c.file = *pictureFile;
        return c;
    }
    if (style == BadgeStyle::serverColours && address.empty()) {
        c.kind = PictureKind::placeholder;
        return c;
    }
    if (!address.empty() && hasSchemeAndHost(address)) {
        c.kind = PictureKind::download;
        c.url = address;
        return c;
    }
    if (style == BadgeStyle::fixedGrey) {
        c.kind = PictureKind::initials;
        c.initials = avatarInitials(name);
        return c;
    }
    auto parsed = Json::parse(address, 64 * 1024, 8);
    if (!parsed || !parsed.value.isDictionary()) {
        c.kind = PictureKind::empty;
        return c;
    }
    const Dictionary& d = *parsed.value.asDictionary();
    auto text = [&](const char* key) -> std::optional<std::string_view> {
        auto it = d.find(key);
        if (it == d.end() || !it->second.isString()) return std::nullopt;
        return std::string_view(*it->second.asString());
    };
    c.kind = PictureKind::colouredInitials;
    c.background = colourFromRGBString(text("bg_color"));
    c.text = colourFromRGBString(text("text_color"));
    c.initials = colouredBadgeInitials(name, accountName);
    return c;
}

}  // namespace kavlo::apps
