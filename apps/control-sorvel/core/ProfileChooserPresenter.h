#pragma once

// The child-profile chooser ("KavloProfileSelectViewController") without widgets: one 384 by 80
// row per profile, the account's current profile selected at the start, a click selecting a row
// or clearing the selected one, SAVE enabled exactly when the selection differs from the start,
// where the list opens, and what each row's avatar shows. The chooser sends nothing itself: SAVE
// and CANCEL go to the flow.
//
// Geometry is in points with the list's own bottom-left origin (the first profile is the top row).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/core/Colours.h"
#include "apps/control-sorvel/core/MappingPresenter.h"
#include "client/KavloProfile.h"
#include "client/SystemUser.h"

namespace kavlo::sorvel {

namespace text {
inline constexpr const char* kSave = "SAVE";
inline constexpr const char* kCancel = "CANCEL";
inline constexpr const char* kParentalSettings = "Parental Settings:";
}  // namespace text

inline constexpr double kRowWidth = 384;
inline constexpr double kRowHeight = 80;
inline constexpr Frame kRowNameFrame{125, 48, 239, 20};
inline constexpr Frame kRowAgeFrame{125, 31, 239, 20};
inline constexpr Frame kRowLevelGroupFrame{125, 12, 250, 20};
inline constexpr Frame kRowLevelCaptionFrame{0, 0, 239, 20};
inline constexpr Frame kRowLevelNameFrame{133, 0, 100, 20};
inline constexpr Frame kRowAvatarFrame{60, 15, 50, 50};
inline constexpr Frame kRowRadioFrame{20, 30, 20, 20};
inline constexpr Frame kInitialsFrame{1, -10, 50, 50};  // inside the avatar
inline constexpr apps::RGBColour kSelectedRow{87.98, 200.94, 155.04};
inline constexpr apps::RGBColour kRowText{94.1, 94.86, 110.93};
inline constexpr apps::RGBColour kGreen{0, 173.91, 141.02};
inline constexpr apps::RGBColour kGreenPressed{0, 122.91, 90.02};

// Where the list opens. `scrollY` is the bottom of the visible part: the current profile's row
// shows with one row above it when the list is long enough, a list without one from its top.
struct ListPlacement {
    double documentHeight = 0;
    double scrollY = 0;
};
ListPlacement listPlacement(std::size_t profiles, double scrollHeight, std::optional<std::size_t> current);
// Row `index`'s frame in a document `documentHeight` high.
Frame rowFrame(std::size_t index, double documentHeight);

enum class AvatarKind {
    picture,      // the profile's picture (its bytes, or the file it names)
    download,     // the placeholder while `url` is fetched
    initials,     // `initials` in `text` on `background`; the placeholder when there are none
    placeholder,  // "icnChild.png"
};
struct Avatar {
    AvatarKind kind = AvatarKind::placeholder;
    std::string url;
    std::string initials;
    apps::RGBColour background;
    apps::RGBColour text;
};
// Picture bytes first; then an http or https address with a host is fetched (any other scheme
// is never fetched: the placeholder shows); then a JSON object with "bg_color" and "text_color"
// gives initials; anything else the placeholder.
Avatar avatarFor(const ui::KavloProfile& profile);
// The avatar's initials: the first grapheme of the first and of the last word (words split at
// each single space), or the first two graphemes of a one-word name, upper case.
std::string chooserInitials(std::string_view name);

struct RowTexts {
    std::string name;
    std::string age;    // "%@ years"; empty without an age
    std::string level;  // every word capitalised; empty without a level
};
RowTexts rowTexts(const ui::KavloProfile& profile);

class ProfileChooserPresenter {
public:
    ProfileChooserPresenter(ui::SystemUser user, std::vector<ui::KavloProfilePtr> profiles);

    const ui::SystemUser& systemUser() const { return user_; }
    const std::vector<ui::KavloProfilePtr>& kavloProfiles() const { return profiles_; }
    // The row of the account's current profile (the last match), none when it has none.
    std::optional<std::size_t> originalRow() const { return original_; }
    std::optional<std::size_t> selectedRow() const { return selected_; }
    bool saveEnabled() const { return selected_ != original_; }
    ListPlacement placement(double scrollHeight) const;

    void rowClicked(std::size_t row);
    // SAVE and CANCEL released: the answer goes to the flow.
    void saveReleased();
    void cancelReleased();

    std::function<void(ui::KavloProfilePtr profile, const ui::SystemUser& user)> onSave;
    std::function<void()> onCancel;

private:
    ui::SystemUser user_;
    std::vector<ui::KavloProfilePtr> profiles_;
    std::optional<std::size_t> original_;
    std::optional<std::size_t> selected_;
};

}  // namespace kavlo::sorvel
