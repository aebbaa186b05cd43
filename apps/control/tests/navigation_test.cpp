// The shell's rules without a display: the identifier stack, the parent-mode restore, the side
// menu's highlight and the navigation table of every screen that carries the handlers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/control/core/AppState.h"
#include "apps/control/core/Navigation.h"
#include "apps/control/core/ScreenIds.h"

using namespace kavlo;
using namespace kavlo::control;

namespace {

using Stack = std::vector<std::string>;
const std::string kHomeId = screen::kHome;

TEST(ScreenStackTest, PushAndPopKeepTheHomeEntryFirstAndAlone) {
    ScreenStack stack;
    EXPECT_EQ(stack.entries(), Stack{kHomeId});
    stack.push(screen::kSettings);
    stack.push(screen::kAboutKavlo);
    EXPECT_EQ(stack.entries(), (Stack{kHomeId, screen::kSettings, screen::kAboutKavlo}));
    EXPECT_EQ(stack.pop(), screen::kSettings);
    EXPECT_EQ(stack.pop(), kHomeId);
    // Popping the home entry changes nothing.
    EXPECT_EQ(stack.pop(), kHomeId);
    EXPECT_EQ(stack.entries(), Stack{kHomeId});

    // Repeats are kept; home resets the stack to itself.
    stack.push("A");
    stack.push("A");
    EXPECT_EQ(stack.entries(), (Stack{kHomeId, "A", "A"}));
    stack.push(kHomeId);
    EXPECT_EQ(stack.entries(), Stack{kHomeId});
}

TEST(AppStateTest, ParentModeRestorePutsTheHeldProfileBackOnce) {
    AppState app;
    auto own = std::make_shared<ui::KavloProfileUID>();
    auto other = std::make_shared<ui::KavloProfileUID>();
    app.mapping = ui::KavloMapping{{"U", other}, {"V", other}};
    app.parentModeMapping = ui::ParentModeRecord{own, std::string("U"), std::string("1 hour"), std::nullopt};
    app.disableParentMode();
    ASSERT_TRUE(app.mapping);
    EXPECT_EQ(app.mapping->at("U"), own);
    EXPECT_EQ(app.mapping->at("V"), other);
    EXPECT_FALSE(app.parentModeMapping);
    // A second restore has nothing to do.
    app.mapping->erase("U");
    app.disableParentMode();
    EXPECT_FALSE(app.mapping->count("U"));

    // A record without a profile is cleared and leaves the mapping as it was.
    app.parentModeMapping = ui::ParentModeRecord{nullptr, std::string("V"), std::nullopt, std::nullopt};
    app.disableParentMode();
    EXPECT_EQ(app.mapping->at("V"), other);
    EXPECT_FALSE(app.parentModeMapping);
}

TEST(SideMenuTest, OnlyIndexesZeroAndTwoToSixHighlightOneItem) {
    struct Row {
        int index;
        const char* title;  // nullptr: nothing highlighted
        bool titleBackground;
    };
    const Row rows[] = {
        {0, "Home", false},
        {1, nullptr, false},
        {2, "Enable Parent mode", true},
        {3, "Disable Kavlo", true},
        {4, "Manage Settings", true},
        {5, "About Kavlo", true},
        {6, "Check for update", true},
        {7, nullptr, false},
        {-1, nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const MenuHighlight h = menuHighlightFor(r.index);
        if (!r.title) {
            EXPECT_EQ(h.item, -1);
            continue;
        }
        ASSERT_GE(h.item, 0);
        EXPECT_STREQ(kSideMenuItems[h.item].title, r.title);
        EXPECT_EQ(h.titleBackground, r.titleBackground);
    }
    EXPECT_STREQ(kSideMenuItems[menuHighlightFor(4).item].highlightedIcon, "iconSettingsWhite.png");
    EXPECT_EQ(kSideMenuItems[6].event, NavEvent::logout);
}

struct NavRow {
    const char* screen;
    NavEvent event;
    bool menuShown;
    // What must come out.
    std::optional<std::string> install;
    std::optional<std::string> push;
    bool pop;
    bool openMenu;
    bool closeMenu;
    std::optional<std::string> log;
};

TEST(NavigationTest, EveryScreensHandlersFollowItsRowOfTheTable) {
    using E = NavEvent;
    const std::string about = screen::kAboutKavlo;
    const NavRow rows[] = {
        // The menu button is a toggle; an own item only closes the menu (and logs its name).
        {screen::kSettings, E::activateMenu, false, {}, {}, false, true, false, {}},
        {screen::kSettings, E::activateMenu, true, {}, {}, false, false, true, "manageSettings"},
        {screen::kSettings, E::manageSettings, true, {}, {}, false, false, true, "manageSettings"},
        {screen::kUpdateAvailable, E::checkForUpdate, false, {}, {}, false, false, false, "checkForUpdate"},
        // Items close the menu, record and install; logout records home and shows sign-in.
        {screen::kSettings, E::aboutKavlo, true, about, about, false, false, true, "aboutKavlo"},
        {screen::kSettings, E::checkForUpdate, false, about, about, false, false, false, "checkForUpdate"},
        {screen::kSettings, E::logout, true, screen::kSignIn, kHomeId, false, false, true, "logout"},
        {screen::kHome, E::disableKavlo, false, screen::kDisableKavloFilter, screen::kDisableKavloFilter, false, false,
         false, "disableKavlo"},
        // Back pops and always installs home; home installs home without closing the menu.
        {screen::kSettings, E::goBack, true, kHomeId, {}, true, false, false, {}},
        {screen::kSettings, E::goToHome, true, kHomeId, {}, false, false, false, {}},
        {screen::kHome, E::goToHome, false, {}, {}, false, false, false, {}},
        {screen::kHome, E::goBack, false, {}, {}, false, false, false, {}},
        // The picture opens the menu (only opens), on home it shows About.
        {screen::kSettings, E::goToUser, false, {}, {}, false, true, false, {}},
        {screen::kSettings, E::goToUser, true, {}, {}, false, false, false, {}},
        {screen::kHome, E::goToUser, false, about, {}, false, false, false, {}},
        // Screens that record nothing.
        {screen::kParentModeEnabled,
         E::manageSettings,
         true,
         screen::kSettings,
         {},
         false,
         false,
         true,
         "manageSettings"},
        {screen::kParentModeEnabled, E::goBack, false, {}, {}, false, false, false, {}},
        {screen::kReassignChildFinalMapping, E::activateMenu, true, {}, {}, false, false, true, {}},
        {screen::kReassignChildFinalMapping, E::manageSettings, false, screen::kSettings, {}, false, false, false, {}},
        {screen::kReassignChildFinalMapping, E::home, false, kHomeId, {}, false, false, false, "home"},
        // The reduced screen: home and back go home, the stack untouched.
        {screen::kReassignChildUserSelection, E::goBack, false, kHomeId, {}, false, false, false, {}},
        {screen::kReassignChildUserSelection, E::goToHome, false, kHomeId, {}, false, false, false, {}},
        {screen::kReassignChildUserSelection, E::activateMenu, false, {}, {}, false, false, false, {}},
        {screen::kReassignChildUserSelection, E::goToUser, false, {}, {}, false, false, false, {}},
        // About runs its update check in place.
        {screen::kAboutKavlo, E::checkForUpdate, true, {}, {}, false, false, true, "checkForUpdate"},
    };
    for (const NavRow& r : rows) {
        SCOPED_TRACE(std::string(r.screen) + " " + navEventName(r.event) + (r.menuShown ? " menu" : ""));
        const NavMember* m = navMemberFor(r.screen);
        ASSERT_TRUE(m);
        const NavOutcome o = navigate(*m, r.event, r.menuShown);
        EXPECT_EQ(o.install, r.install);
        EXPECT_EQ(o.push, r.push);
        EXPECT_EQ(o.pop, r.pop);
        EXPECT_EQ(o.openMenu, r.openMenu);
        EXPECT_EQ(o.closeMenu, r.closeMenu);
        EXPECT_EQ(o.logLine, r.log);
    }
    const NavMember* home = navMemberFor(screen::kHome);
    EXPECT_TRUE(navigate(*home, NavEvent::goToUser, false).aboutWithMenu);
    EXPECT_TRUE(navigate(*navMemberFor(about), NavEvent::checkForUpdate, false).checkIfUpdateAvailable);
    EXPECT_TRUE(
        navigate(*navMemberFor(screen::kReassignChildUserSelection), NavEvent::activateMenu, false).resetMenuImage);
    // The sign-in and wizard screens carry none of these handlers.
    EXPECT_FALSE(navMemberFor(screen::kSignIn));
    EXPECT_FALSE(navMemberFor(screen::kDataDisclosureAgreement));
}

TEST(NavigationTest, HomeOrLogoutFromAnyMenuScreenLeavesTheStackAtHome) {
    for (const auto* id : {screen::kHome, screen::kSettings, screen::kAboutKavlo, screen::kEnablingParentMode,
                           screen::kDisableKavloFilter, screen::kUpdateAvailable}) {
        for (NavEvent e : {NavEvent::home, NavEvent::logout}) {
            SCOPED_TRACE(std::string(id) + " " + navEventName(e));
            const NavMember* m = navMemberFor(id);
            // The screen's own item only closes the menu.
            if (m->ownItem == e) continue;
            ScreenStack stack;
            stack.push(screen::kSettings);
            stack.push(screen::kAboutKavlo);
            const NavOutcome o = navigate(*m, e, false);
            if (o.push) stack.push(*o.push);
            EXPECT_EQ(stack.entries(), Stack{kHomeId});
        }
    }
}

TEST(ToolbarTest, ClicksChangeTheImagesWhateverTheScreenDoes) {
    ToolbarState t;
    t.homeClicked();
    EXPECT_STREQ(t.homeImage, "activeHouse.png");
    t.menuClicked();
    EXPECT_STREQ(t.menuImage, "hamburgerMenuActive.png");
    t.pictureClicked();
    EXPECT_STREQ(t.homeImage, "inactiveHouse.png");
    t.setHamburgerMenuImageInactive();
    EXPECT_STREQ(t.menuImage, "hamburgerMenu.png");
}

}  // namespace
