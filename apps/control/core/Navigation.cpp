#include "apps/control/core/Navigation.h"

#include <array>

#include "apps/control/core/ScreenIds.h"

namespace kavlo::control {

namespace {

using E = NavEvent;

constexpr std::array<NavMember, 10> kMembers{{
    {screen::kHome, 0, E::home, true, BackRule::none},
    {screen::kReassignChildMacUserSelection, 1, E::reassignChildUser, true, BackRule::popThenHome},
    {screen::kReassignChildFinalMapping, 1, std::nullopt, false, BackRule::none},
    {screen::kEnablingParentMode, 2, E::enableParentMode, true, BackRule::popThenHome},
    {screen::kParentModeEnabled, 2, E::enableParentMode, false, BackRule::none},
    {screen::kDisableKavloFilter, 3, E::disableKavlo, true, BackRule::popThenHome},
    {screen::kSettings, 4, E::manageSettings, true, BackRule::popThenHome},
    {screen::kAboutKavlo, 5, E::aboutKavlo, true, BackRule::popThenHome},
    {screen::kUpdateAvailable, 6, E::checkForUpdate, true, BackRule::popThenHome},
    {screen::kReassignChildUserSelection, -1, std::nullopt, false, BackRule::homeUntouched},
}};

struct ItemTarget {
    NavEvent event;
    const char* recorded;
    const char* installed;
};

constexpr std::array<ItemTarget, 8> kTargets{{
    {E::home, screen::kHome, screen::kHome},
    {E::reassignChildUser, screen::kReassignChildMacUserSelection, screen::kReassignChildMacUserSelection},
    {E::enableParentMode, screen::kEnablingParentMode, screen::kEnablingParentMode},
    {E::disableKavlo, screen::kDisableKavloFilter, screen::kDisableKavloFilter},
    {E::manageSettings, screen::kSettings, screen::kSettings},
    {E::aboutKavlo, screen::kAboutKavlo, screen::kAboutKavlo},
    {E::checkForUpdate, screen::kAboutKavlo, screen::kAboutKavlo},
    {E::logout, screen::kHome, screen::kSignIn},
}};

const ItemTarget& targetOf(NavEvent event) {
    for (const auto& t : kTargets) {
        if (t.event == event) return t;
    }
    return kTargets[0];
}

bool isReassignFinal(const NavMember& m) { return std::string_view(m.screen) == screen::kReassignChildFinalMapping; }

// The screen's own item: closes the menu when it is shown, always logs its name (except
// removeChildVC, the final reassign screen's closer, which logs nothing).
void closeOwn(const NavMember& m, NavOutcome& out, bool menuShown, bool logIt) {
    if (logIt && m.ownItem) out.logLine = navEventName(*m.ownItem);
    if (menuShown) out.closeMenu = true;
}

}  // namespace

const char* navEventName(NavEvent event) {
    switch (event) {
        case E::goBack: return "goBack";
        case E::goToHome: return "goToHome";
        case E::goToUser: return "goToUser";
        case E::activateMenu: return "activateMenu";
        case E::home: return "home";
        case E::reassignChildUser: return "reassignChildUser";
        case E::enableParentMode: return "enableParentMode";
        case E::disableKavlo: return "disableKavlo";
        case E::manageSettings: return "manageSettings";
        case E::aboutKavlo: return "aboutKavlo";
        case E::checkForUpdate: return "checkForUpdate";
        case E::logout: return "logout";
    }
    return "";
}

bool isMenuItem(NavEvent event) { return event >= E::home; }

const NavMember* navMemberFor(std::string_view screenId) {
    for (const auto& m : kMembers) {
        if (screenId == m.screen) return &m;
    }
    return nullptr;
}

NavOutcome navigate(const NavMember& m, NavEvent event, bool menuShown) {
    NavOutcome out;
    const bool reduced = m.menuIndex < 0;
    if (reduced) {
        // The screen without a menu: the menu button's image change is undone; back and home
        // both go home without touching the stack; nothing else answers.
        switch (event) {
            case E::activateMenu: out.resetMenuImage = true; break;
            case E::goToHome:
                out.resetMenuImage = true;
                out.install = screen::kHome;
                break;
            case E::goBack: out.install = screen::kHome; break;
            default: break;
        }
        return out;
    }
    const bool isHome = std::string_view(m.screen) == screen::kHome;
    switch (event) {
        case E::activateMenu:
            if (!menuShown) out.openMenu = true;
            else closeOwn(m, out, menuShown, !isReassignFinal(m));
            return out;
        case E::goToUser:
            if (isHome) {
                out.install = screen::kAboutKavlo;
                out.aboutWithMenu = true;
            } else if (!menuShown) {
                out.openMenu = true;
            }
            return out;
        case E::goToHome:
            // The menu goes with the old screen; its button's image is not reset.
            if (!isHome) out.install = screen::kHome;
            return out;
        case E::goBack:
            if (m.back == BackRule::popThenHome) {
                out.pop = true;
                out.install = screen::kHome;
            }
            return out;
        default: break;
    }
    // A side-menu item.
    if (m.ownItem && *m.ownItem == event) {
        closeOwn(m, out, menuShown, true);
        return out;
    }
    if (std::string_view(m.screen) == screen::kAboutKavlo && event == E::checkForUpdate) {
        out.logLine = navEventName(event);
        if (menuShown) out.closeMenu = true;
        out.checkIfUpdateAvailable = true;
        return out;
    }
    if (!isReassignFinal(m) || event == E::home || event == E::disableKavlo) out.logLine = navEventName(event);
    if (menuShown) out.closeMenu = true;
    const ItemTarget& target = targetOf(event);
    if (m.recordsNavigation) out.push = target.recorded;
    out.install = target.installed;
    return out;
}

const SideMenuItem kSideMenuItems[kSideMenuItemCount] = {
    {"homeButtonProperty", "homeIconButtonProperty", "homeSelectionView", "Home", 0, "iconHomeSideMenu.png",
     "iconHomeSideMenuWhite.png", E::home},
    {"enableParentModeButtonProperty", "enableParentModeIconButtonProperty", "enableParentModeSelectionView",
     "Enable Parent mode", 2, "iconEnableParentMode.png", "iconEnableParentModeWhite.png", E::enableParentMode},
    {"disableKavloButtonProperty", "disableKavloIconButtonProperty", "disableKavloSelectionView", "Disable Kavlo", 3,
     "iconDisableKavlo.png", "iconDisableKavloWhite.png", E::disableKavlo},
    {"manageSettingsButtonProperty", "manageSettingsIconButtonProperty", "manageSettingsSelectionView",
     "Manage Settings", 4, "iconSettings.png", "iconSettingsWhite.png", E::manageSettings},
    {"aboutKavloButtonProperty", "aboutKavloIconButtonProperty", "aboutKavloSelectionView", "About Kavlo", 5,
     "iconAboutUs.png", "iconAboutUsWhite.png", E::aboutKavlo},
    {"checkForUpdateButtonProperty", "checkForUpdateIconButtonProperty", "checkForUpdateSelectionView",
     "Check for update", 6, "iconCheckUpdate.png", "iconCheckUpdateWhite.png", E::checkForUpdate},
    {"logoutButtonProperty", "logoutButtonIconProperty", nullptr, "Logout", -1, "iconLogout.png", nullptr, E::logout},
};

MenuHighlight menuHighlightFor(int index) {
    // Taken as unsigned: negative indexes are out of range too.
    const auto u = static_cast<unsigned>(index);
    if (u > 6 || u == 1) return {};
    for (int i = 0; i < kSideMenuItemCount; ++i) {
        if (kSideMenuItems[i].index == index) return {i, index != 0};
    }
    return {};
}

}  // namespace kavlo::control
