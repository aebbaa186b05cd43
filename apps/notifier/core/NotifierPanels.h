#pragma once

// The popover's status panels as data: which panel a state shows, its rows (cell identifier,
// height, the texts, images and buttons of the row's outlets) and what each button asks for.
// The widgets only bind to this; a row is remade from the status and the current time each
// second while the panel is on screen, so relative times move on between replies.

#include <optional>
#include <string>
#include <vector>

#include "apps/notifier/core/NotifierStatus.h"

namespace kavlo::notifier {

enum class PanelKind { filterEnabled, parentMode, networkExempted, filteringDisabled };

PanelKind panelFor(const KavloStatusInfo& info);
// "ContainerFilterEnabledViewController", ...
const char* panelClassName(PanelKind kind);
int panelHeight(PanelKind kind);
int numberOfRows(PanelKind kind);
// 0 past the last row.
int heightOfRow(PanelKind kind, int row);

enum class ButtonLook { standard, inverted, inactive };

// What a button press asks the popover root for.
enum class PanelAction {
    reassignChild,      // control application at "reassign"
    enableFiltering,    // control application at "reassign"
    enableParentMode,   // control application at "parentmode"
    disableParentMode,  // control application at "parentmode"
    viewMyAccount,      // control application at "account"
    refresh,            // "syncnow"
    checkForUpdate,     // "updatecheck"
    downloadNow,        // nothing but a trace line
    updateNow,          // the installer with the downloaded package
    downloading,        // nothing
    inactive,           // the grey reassign button of the parent-mode panel: nothing
};

struct CellButton {
    std::string outlet;
    std::string title;
    ButtonLook look = ButtonLook::standard;
    PanelAction action = PanelAction::downloading;
};

enum class FontRole { bold14, semiBold12, bold12, regular12 };

// A label of a cell. No text: the cell keeps the text it has (its layout's own).
struct CellLabel {
    std::string outlet;
    FontRole font = FontRole::regular12;
    std::optional<std::string> text;
    std::optional<bool> visible;  // none: visibility not changed
};

struct PanelRow {
    std::string identifier;  // the cell class
    int height = 0;
    std::string statusIcon;  // status rows only
    std::vector<CellLabel> labels;
    std::vector<CellButton> buttons;
    bool separator = true;

    const CellLabel* label(const std::string& outlet) const;
    const CellButton* button(const std::string& outlet) const;
};

// Row `row` of the panel (an index past the last gives the version row). `now`: seconds since
// 1 January 2001.
PanelRow makeRow(PanelKind kind, int row, const KavloStatusInfo& info, const std::optional<std::string>& macUserName,
                 double now);

// Downloading > Download Now > Update Now > Check now.
CellButton versionButton(const KavloStatusInfo& info);

// "Just now", "%d secs ago", "1 min ago", ..., a date "MMM d, yyyy" in local time, or empty
// text past a year.
std::string relativeTimeText(double since, double now);

// What the root does for a press.
struct PanelCommand {
    enum Kind { none, openControlApplication, sync, updateCheck, updateWithPath, download } kind = none;
    std::string argument;  // the page key, or the package path
    friend bool operator==(const PanelCommand&, const PanelCommand&) = default;
};
PanelCommand commandFor(PanelAction action, const KavloStatusInfo& info);

using apps::referenceTimeFromUnix;

}  // namespace kavlo::notifier
