#pragma once

// What the popover shows for one view record, without widgets: the texts, icons and visibility
// of its three rows, the update button's title and state, the download ring and the about row's
// tint; the relative times; and which action a button's click stands for.

#include <optional>
#include <string>

#include "apps/notifier-sorvel/core/SorvelStatus.h"

namespace kavlo::sorvel {

// The update button's states; the other two buttons stay at checkForUpdate.
enum ButtonState : long long {
    checkForUpdate = 0,
    download = 1,
    install = 2,
    downloading = 3,
};

struct StatusView {
    std::string filterStatusLabel;
    std::string settingsButtonTitle;
    // "Fix" only shows where it leads somewhere: with a settings address configured.
    bool settingsButtonVisible = true;
    std::string accountIcon;
    std::string syncStatusLabel;
    std::string syncIcon;
    std::optional<std::string> syncTimeLabel;  // none: hidden
    std::string versionLabel;
    std::string updateStatusLabel;
    // Both shown or both hidden.
    bool updateCheckVisible = false;
    std::string updateCheckTimeLabel;
    std::string versionIcon;
    std::string updateButtonTitle;
    ButtonState updateButtonState = checkForUpdate;
    // The download ring's end, a fraction of the circle; none: no ring.
    std::optional<double> progressRing;
    // The about row's tint after this render: mint, white, or as it was (a refresh).
    enum class AboutTint { unchanged, mint, white } aboutTint = AboutTint::unchanged;
};

// `refresh`: the once-a-second render while shown, which leaves the about row's tint as it is.
// `now`: seconds since 1 January 2001. `fixAvailable`: a settings address for "Fix" is set.
StatusView showStatusForCurrentInfo(const KavloStatusViewInfo& info, bool refresh, double now, bool fixAvailable);

// "Just now", "%d seconds ago", ..., a date "MMM d, yyyy", or empty text past a year.
std::string readableTimeSinceReferenceInterval(double since, double now);

enum class PopoverButton { settings, sync, update };

// What a click asks the status controller for.
enum class ButtonAction {
    none,
    openSystemPrefs,  // the permission fix: the configured settings address
    settings,         // the older control application
    sync,
    updateCheck,
    download,
    install,  // with the record's update path
};

ButtonAction didClickButton(PopoverButton button, ButtonState updateState, const KavloStatusViewInfo& info);

}  // namespace kavlo::sorvel
