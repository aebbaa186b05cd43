#pragma once

// The rules of the tile strips without a display: where the tiles go, which arrows show, where a
// page step lands, what a profile's picture circle shows, and the file a downloaded picture may
// be kept in. Geometry is in points with the strips' own bottom-left origin.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "apps/common/core/Colours.h"
#include "client/KavloProfile.h"

namespace kavlo::apps {

// Account tiles: 160 wide (156 on the set-up wizard), 205 high; profile tiles 135 by 185.
inline constexpr double kAccountPitch = 160;
inline constexpr double kWizardAccountPitch = 156;
inline constexpr double kAccountTileHeight = 205;
inline constexpr double kProfilePitch = 135;
inline constexpr double kProfileTileHeight = 185;
// One page step of an arrow, in tiles, and its animation.
inline constexpr int kPageTiles = 2;
inline constexpr int kPageAnimationMs = 400;
inline constexpr int kTowardsFirst = 1;
inline constexpr int kTowardsLast = 0;

struct StripLayout {
    double offset = 0;         // x of the first tile
    double documentWidth = 0;  // the width the tiles are laid on
};
// Tiles narrower than the scroll view are centred when `centre`, else start at its left edge;
// the document is never narrower than the scroll view.
StripLayout stripLayout(std::size_t tiles, double pitch, double scrollWidth, bool centre);

struct ArrowState {
    bool leftShown = false;
    bool rightShown = false;
};
// Right after a build, the strip opened at `scrollX`.
ArrowState arrowsAtOpen(std::size_t tiles, double pitch, double scrollX, double clipWidth);

struct PageStep {
    double x = 0;  // the new scroll offset, always on a tile boundary
    ArrowState arrows;
};
// `count` tiles towards the first (direction kTowardsFirst) or the last (any other), counted
// from the tile boundary at or before `clipX`, stopping at either end.
PageStep pageTarget(int count, int direction, double documentWidth, double clipX, double clipWidth, double pitch);

// What a profile's picture circle shows.
enum class PictureKind {
    file,              // the picture file `file`
    download,          // the placeholder while `url` is fetched
    placeholder,       // the placeholder, nothing fetched
    initials,          // `initials` on the fixed grey
    colouredInitials,  // `initials` in `text` on `background`
    empty,             // only the circle's border
};
enum class BadgeStyle {
    fixedGrey,      // home, wizard, disable and profile strips
    serverColours,  // the reassign strips: the picture field may be a JSON colour text
};
struct PictureChoice {
    PictureKind kind = PictureKind::empty;
    std::string file;
    std::string url;
    std::string initials;
    RGBColour background = colours::kInitialsBackground;
    RGBColour text = colours::kWhite;
};
// `pictureFile`: the first existing picture file found for the profile (its own, the service's
// or the cache's), none when there is none. `accountName`: the account the badge is drawn on.
PictureChoice choosePicture(const ui::KavloProfile& profile, BadgeStyle style,
                            const std::optional<std::string>& pictureFile, std::string_view accountName = {});

// "scheme://host..." with both present.
bool hasSchemeAndHost(std::string_view address);
// Whether a picture may be fetched from `address`: https, or http when the setting allows it.
bool pictureDownloadAllowed(std::string_view address, bool allowHttp);
// "<identifier>.png" for an identifier of 1 to 64 of [A-Za-z0-9_-]; none for any other (such a
// picture is shown but never kept).
std::optional<std::string> thumbnailFileName(std::string_view identifier);

}  // namespace kavlo::apps
