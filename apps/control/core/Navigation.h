#pragma once

// How the toolbar and the side menu move between screens. Each screen that carries the handlers
// is a row of the member table (its menu index, its own item, whether it records navigation on the
// identifier stack, what its back button does); navigate() turns one event on one screen into
// what the shell then does, in order.

#include <optional>
#include <string>
#include <string_view>

namespace kavlo::control {

enum class NavEvent {
    // Toolbar.
    goBack,
    goToHome,
    goToUser,
    activateMenu,
    // Side-menu items, in the delegate's order.
    home,
    reassignChildUser,
    enableParentMode,
    disableKavlo,
    manageSettings,
    aboutKavlo,
    checkForUpdate,
    logout,
};

const char* navEventName(NavEvent event);
bool isMenuItem(NavEvent event);

enum class BackRule {
    none,           // no back handler
    popThenHome,    // pops the stack, then installs home
    homeUntouched,  // installs home, stack untouched
};

struct NavMember {
    const char* screen;
    // Passed to the side menu's highlight; -1: the screen never shows the menu.
    int menuIndex;
    // The item that only closes the menu here; none: no item is this screen's own.
    std::optional<NavEvent> ownItem;
    bool recordsNavigation;
    BackRule back;
};

// The row of a screen; null for a screen without these handlers (sign-in, the wizard...).
const NavMember* navMemberFor(std::string_view screen);

struct NavOutcome {
    std::optional<std::string> logLine;
    bool openMenu = false;
    bool closeMenu = false;           // when it is shown: closes it and resets the menu button's image
    bool resetMenuImage = false;      // resets the menu button's image without a menu (reduced screens)
    std::optional<std::string> push;  // recorded on the identifier stack
    bool pop = false;                 // the stack's pop, before installing
    std::optional<std::string> install;
    // The About screen installed from home's account picture: its own menu open, its item
    // highlighted, and it stays on About even when an update is waiting.
    bool aboutWithMenu = false;
    // On About itself: run the update check in place.
    bool checkIfUpdateAvailable = false;
};

NavOutcome navigate(const NavMember& member, NavEvent event, bool menuShown);

// --- The side menu -------------------------------------------------------------------------

struct SideMenuItem {
    const char* outlet;           // the title button's object name
    const char* iconOutlet;       // the icon button's object name
    const char* selectionOutlet;  // the highlight background's object name; none for logout
    const char* title;
    int index;                    // -1: never highlighted
    const char* icon;             // the normal icon
    const char* highlightedIcon;  // none for logout
    NavEvent event;
};

inline constexpr int kSideMenuItemCount = 7;
extern const SideMenuItem kSideMenuItems[kSideMenuItemCount];

struct MenuHighlight {
    int item = -1;  // into kSideMenuItems; -1: nothing
    // Home colours only its selection view, the others also their title button.
    bool titleBackground = false;
};

// Indexes 0 and 2-6 highlight their item; 1 (the reassign screens) and anything out of range
// nothing.
MenuHighlight menuHighlightFor(int index);

inline constexpr int kSideMenuWidth = 226;
inline constexpr int kSideMenuHeight = 354;
inline constexpr int kSideMenuTop = 2;
inline constexpr int kSideMenuRight = 7;

// --- The toolbar ---------------------------------------------------------------------------

struct ToolbarState {
    bool backShown = false;
    bool homeButtonsShown = true;  // home and menu buttons enabled and shown, the picture shown
    const char* homeImage = "inactiveHouse.png";
    const char* menuImage = "hamburgerMenu.png";

    // The clicks change the images whether or not the screen answers them.
    void homeClicked() { homeImage = "activeHouse.png"; }
    void menuClicked() { menuImage = "hamburgerMenuActive.png"; }
    void pictureClicked() { homeImage = "inactiveHouse.png"; }
    void setHamburgerMenuImageInactive() { menuImage = "hamburgerMenu.png"; }
};

}  // namespace kavlo::control
