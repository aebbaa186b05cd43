#pragma once

// The account strip ("UserSelectViewController") and the flow controller's part in mapping an
// account to a child profile, without widgets: the tiles' geometry (192 by 185, centred when they
// do not fill the strip), the arrows' paging, the click that opens the chooser, and the save of a
// choice, which sends the whole mapping with "map". A save that the service refuses puts the
// account's entry back; one that finds the connection gone ends the session. Every entry of the
// request carries a uid: entries of accounts the strip does not show get theirs from the local
// accounts by UUID, and when one cannot be found nothing is sent (leaving it out would unmap that
// account at the service without a word) and the strip says so.
//
// Geometry is in points with the strip's own bottom-left origin, y growing upwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/core/TileStrip.h"
#include "apps/control-sorvel/core/SorvelCommands.h"
#include "client/KavloProfileUID.h"
#include "client/SystemUser.h"

namespace kavlo {
class LocalAccounts;
}

namespace kavlo::sorvel {

namespace text {
inline constexpr const char* kSelectUser = "Select a user";
inline constexpr const char* kChooseUser = "Choose a user to set up kavlo filter";
inline constexpr const char* kEnableFilter = "Enable kavlo web filter";
inline constexpr const char* kSelectFilterProfile = "Select the filter profile to use";
inline constexpr const char* kSettings = "Settings";
inline constexpr const char* kChangeSettings = "Change kavlo settings";
inline constexpr const char* kSessionExpired = "Session Expired";
// A save blocked because a mapped account is not on this computer; "%s" is the child's name.
inline constexpr const char* kAccountMissing =
    "Not saved: %s is set up for an account that is not on this computer any more.";
}  // namespace text

struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The account tile and its rows.
inline constexpr double kTileWidth = 192;
inline constexpr double kTileHeight = 185;
inline constexpr Frame kKindFrame{26, 45, 140, 18};
inline constexpr Frame kNameFrame{6, 69, 180, 20};
inline constexpr Frame kPictureFrame{56, 95, 80, 80};
inline constexpr double kProfileNameMaxWidth = 152;
inline constexpr double kProfileNameMaxHeight = 15;
inline constexpr double kFilterIconSize = 14;
// The picture's ring at rest and under the mouse, of 255.
inline constexpr apps::RGBColour kRingResting{196, 196, 196};
inline constexpr apps::RGBColour kRingHover{57.99, 200.99, 154.99};
inline constexpr apps::RGBColour kProfileNameColour{0, 173.91, 141.02};
inline constexpr apps::RGBColour kKindColour{102, 102, 102};
inline constexpr apps::RGBColour kAccountNameColour{68.09, 68.09, 68.09};

// The profile row, from the size its text needs: at most 152 by 15, plus 4 each way, centred.
Frame profileNameFrame(double fittedWidth, double fittedHeight);
// The filter icon, 14 to the left of the profile row and centred on it.
Frame filterIconFrame(const Frame& profileName);

struct TileModel {
    std::string name;
    std::string kind;                        // "Administrator", "Standard", "Guest"
    std::optional<std::string> profileName;  // only when the account is mapped
};
TileModel tileFor(const ui::SystemUser& user);

struct StripGeometry {
    double documentWidth = 0;
    std::vector<Frame> tiles;
    apps::ArrowState arrows;
    double scrollX = 0;  // where the strip opens: where it stood at the last tile click
};
// `accounts` tiles in a scroll view `scrollWidth` wide whose clip view is `clipWidth` wide,
// opened at `lastScrollX` as far as the document lets it.
StripGeometry stripGeometry(std::size_t accounts, double lastScrollX, double scrollWidth, double clipWidth);

// The header row over the content area, as each step of the mapping leaves it. A text of none is
// hidden; `logoShown` none leaves the logo as it is; `textX` none leaves the texts where they are.
struct HeaderRow {
    bool backShown = false;
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    bool settingsShown = false;
    std::optional<bool> logoShown;
    std::optional<double> textX;
};
HeaderRow stripHeader(bool opening);  // opening hides the logo; coming back leaves it
HeaderRow chooserHeader();
HeaderRow settingsHeader();
HeaderRow sessionExpiredHeader();

struct MappingDependencies {
    std::shared_ptr<SorvelCommands> commands;
    std::shared_ptr<const LocalAccounts> accounts;
};

class MappingPresenter : public std::enable_shared_from_this<MappingPresenter> {
public:
    // `mapping` is the flow's map from the sign-in; the strip writes the uids it learns into its
    // entries (the entries are shared).
    static std::shared_ptr<MappingPresenter> create(MappingDependencies deps, std::vector<ui::KavloProfilePtr> profiles,
                                                    ui::KavloMapping mapping);

    // Reads the local accounts: a non-empty listing replaces the shown accounts (an empty or
    // failed one keeps them), each joined with the map.
    void loadSystemUserInfo();
    const std::vector<ui::SystemUser>& systemUsers() const { return systemUsers_; }
    const std::vector<ui::KavloProfilePtr>& kavloProfiles() const { return profiles_; }
    const ui::KavloMapping& mapping() const { return mapping_; }

    StripGeometry layout(double scrollWidth, double clipWidth) const;
    // An arrow press: `count` tiles (the arrows page by 2) towards the first or the last.
    apps::PageStep scroll(int count, int direction, double documentWidth, double clipX, double clipWidth) const;
    // A click on tile `index` while the strip shows at `visibleX`: the account to open the chooser
    // for, or none when the click does not count (strip faded out, index outside the list).
    std::optional<ui::SystemUser> tileClicked(int index, bool stripShown, double visibleX);
    double lastScrollX() const { return lastScrollX_; }

    // The chooser's answers. `profile` none unmaps the account.
    void save(const ui::SystemUser& user, ui::KavloProfilePtr profile);
    void cancel();
    bool saving() const { return saving_ > 0; }
    // The strip's message line: why the last save was not sent; none otherwise.
    const std::optional<std::string>& message() const { return message_; }
    bool sessionExpired() const { return expired_; }

    // Show the strip again (the chooser goes): after a save with the accounts read anew, after a
    // cancel laid out from the accounts already read.
    std::function<void(bool reread)> onShowStrip;
    // The connection is gone: profiles and map are dropped; the flow shows sign-in with
    // "Session Expired".
    std::function<void()> onSessionExpired;

private:
    MappingPresenter(MappingDependencies deps, std::vector<ui::KavloProfilePtr> profiles, ui::KavloMapping mapping);
    // Gives every entry its uid; the profile names of entries that have none afterwards.
    std::vector<std::string> resolveUids();
    void showStrip(bool reread);

    MappingDependencies deps_;
    std::vector<ui::KavloProfilePtr> profiles_;
    ui::KavloMapping mapping_;
    std::vector<ui::SystemUser> systemUsers_;
    double lastScrollX_ = 0;
    int saving_ = 0;
    bool expired_ = false;
    std::optional<std::string> message_;
};

}  // namespace kavlo::sorvel
