// The child-profile chooser without a display: where the list opens, selecting and clearing rows
// with SAVE's enablement and answer, each row's avatar (picture, download, initials from the
// colour text, placeholder) with its initials and colours, and the row texts.

#include <gtest/gtest.h>

#include "apps/control-sorvel/core/ProfileChooserPresenter.h"

using namespace kavlo;
using namespace kavlo::sorvel;

namespace {

ui::KavloProfilePtr child(std::string id, std::string name) {
    auto p = std::make_shared<ui::KavloProfile>();
    p->identifier = std::move(id);
    p->name = std::move(name);
    return p;
}

std::vector<ui::KavloProfilePtr> children(std::size_t n) {
    std::vector<ui::KavloProfilePtr> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(child("p" + std::to_string(i), "Child " + std::to_string(i)));
    return out;
}

TEST(SorvelChooserPlacement, ListOpensOnTheCurrentProfileWithOneRowAbove) {
    struct Case {
        std::size_t profiles;
        double height;
        std::optional<std::size_t> current;
        double documentHeight;
        double scrollY;
        std::size_t firstVisibleRow;  // the top row of what shows
    };
    const Case cases[] = {
        {10, 240, 4, 800, 320, 3},  // fourth, fifth and sixth rows
        {10, 240, 0, 800, 560, 0},  // the first or second current: from the top
        {10, 240, 1, 800, 560, 0}, {10, 240, std::nullopt, 800, 560, 0},
        {10, 240, 9, 800, 0, 7},                                       // the last: the list's bottom, never past it
        {2, 240, 1, 240, 0, 0},    {0, 240, std::nullopt, 240, 0, 0},  // no profiles: as high as the scroll view
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.profiles << " " << (c.current ? int(*c.current) : -1));
        const ListPlacement p = listPlacement(c.profiles, c.height, c.current);
        EXPECT_EQ(p.documentHeight, c.documentHeight);
        EXPECT_EQ(p.scrollY, c.scrollY);
        if (c.profiles) {
            // The top of the visible part is the top of that row.
            EXPECT_EQ(rowFrame(c.firstVisibleRow, p.documentHeight).y + kRowHeight, p.scrollY + c.height);
        }
    }
    EXPECT_EQ(rowFrame(0, 800), (Frame{0, 720, 384, 80}));
}

TEST(SorvelChooserSelection, ClicksToggleRowsAndSaveFollowsTheDifference) {
    struct Case {
        const char* what;
        std::optional<std::size_t> current;
        std::vector<std::size_t> clicks;
        std::optional<std::size_t> selected;
        bool saveEnabled;
    };
    const Case cases[] = {
        {"nothing clicked", 2, {}, 2, false},
        {"unmapped, one row", std::nullopt, {1}, 1, true},
        {"unmapped, same row twice", std::nullopt, {1, 1}, std::nullopt, false},
        {"current cleared", 2, {2}, std::nullopt, true},
        {"another then back", 2, {0, 2}, 2, false},
        {"another row", 2, {0, 3}, 3, true},
        {"outside the list", 2, {9}, 2, false},
    };
    auto profiles = children(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui::SystemUser user;
        user.uuid = "U";
        if (c.current) user.kavloProfile = child(profiles[*c.current]->identifier, "copy");
        ProfileChooserPresenter p(user, profiles);
        EXPECT_EQ(p.originalRow(), c.current);
        for (auto row : c.clicks) p.rowClicked(row);
        EXPECT_EQ(p.selectedRow(), c.selected);
        EXPECT_EQ(p.saveEnabled(), c.saveEnabled);
    }
}

TEST(SorvelChooserSelection, SaveReportsTheSelectedProfileOrNoneAndCancelReports) {
    auto profiles = children(3);
    ui::SystemUser user;
    user.uuid = "U-1";
    user.kavloProfile = profiles[1];
    ProfileChooserPresenter p(user, profiles);
    std::vector<ui::KavloProfilePtr> saved;
    int cancelled = 0;
    p.onSave = [&](ui::KavloProfilePtr chosen, const ui::SystemUser& u) {
        EXPECT_EQ(u.uuid, "U-1");
        saved.push_back(chosen);
    };
    p.onCancel = [&] { ++cancelled; };
    p.rowClicked(2);
    p.saveReleased();
    p.rowClicked(2);
    p.rowClicked(1);
    p.rowClicked(1);  // the current one cleared: unmap
    p.saveReleased();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], profiles[2]);
    EXPECT_EQ(saved[1], nullptr);
    p.cancelReleased();
    EXPECT_EQ(cancelled, 1);

    // Several profiles with the account's identifier: the last is the current one; an account
    // profile without an identifier matches nothing.
    profiles.push_back(child("p1", "Twin"));
    EXPECT_EQ(ProfileChooserPresenter(user, profiles).originalRow(), 3u);
    user.kavloProfile = child("", "none");
    profiles.push_back(child("", "blank"));
    EXPECT_FALSE(ProfileChooserPresenter(user, profiles).originalRow());
}

TEST(SorvelChooserAvatar, PictureDownloadInitialsOrPlaceholder) {
    struct Case {
        const char* what;
        std::optional<std::string> thumbnail;
        std::optional<std::string> url;
        std::string name;
        AvatarKind kind;
        std::string initials;
        apps::RGBColour background;
        apps::RGBColour text;
    };
    const apps::RGBColour grey{128, 128, 128};
    const Case cases[] = {
        {"bytes win over any address",
         std::string("\x89PNG"),
         std::string("https://pics.example/a.png"),
         "Ann",
         AvatarKind::picture,
         "",
         {},
         {}},
        {"https fetched",
         std::nullopt,
         std::string("https://pics.example/a.png"),
         "Ann",
         AvatarKind::download,
         "",
         {},
         {}},
        {"http fetched",
         std::nullopt,
         std::string("HTTP://pics.example/a.png"),
         "Ann",
         AvatarKind::download,
         "",
         {},
         {}},
        {"file never fetched",
         std::nullopt,
         std::string("file://host/etc/shadow"),
         "Ann",
         AvatarKind::placeholder,
         "",
         {},
         {}},
        {"ftp never fetched",
         std::nullopt,
         std::string("ftp://pics.example/a.png"),
         "Ann",
         AvatarKind::placeholder,
         "",
         {},
         {}},
        {"no host", std::nullopt, std::string("https:///a.png"), "Ann", AvatarKind::placeholder, "", {}, {}},
        {"colours",
         std::nullopt,
         std::string(R"j({"bg_color":"rgb(255, 128, 0)","text_color":"rgb(0,0,0)"})j"),
         "anna",
         AvatarKind::initials,
         "A N",
         {255, 128, 0},
         {0, 0, 0}},
        {"short colour text", std::nullopt, std::string(R"j({"bg_color":"rgb(10, 20)"})j"), "anna maria lopez",
         AvatarKind::initials, "A L", grey, grey},
        {"empty name keeps the colour",
         std::nullopt,
         std::string(R"j({"bg_color":"rgb(1,2,3)"})j"),
         "",
         AvatarKind::initials,
         "",
         {1, 2, 3},
         grey},
        {"JSON not an object", std::nullopt, std::string("[1,2]"), "Ann", AvatarKind::placeholder, "", {}, {}},
        {"not JSON", std::nullopt, std::string("picture.png"), "Ann", AvatarKind::placeholder, "", {}, {}},
        {"nothing", std::nullopt, std::nullopt, "Ann", AvatarKind::placeholder, "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui::KavloProfile p;
        p.identifier = "x";
        p.name = c.name;
        p.thumbnail = c.thumbnail;
        p.thumbnailURL = c.url;
        const Avatar a = avatarFor(p);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.initials, c.initials);
        if (c.kind == AvatarKind::download) {
            EXPECT_EQ(a.url, *c.url);
        }
        if (c.kind == AvatarKind::initials) {
            EXPECT_EQ(a.background.red, c.background.red);
            EXPECT_EQ(a.background.green, c.background.green);
            EXPECT_EQ(a.background.blue, c.background.blue);
            EXPECT_EQ(a.text.red, c.text.red);
            EXPECT_EQ(a.text.blue, c.text.blue);
        }
    }
}

TEST(SorvelChooserAvatar, InitialsKeepWholeLetters) {
    const std::pair<const char*, const char*> cases[] = {
        {"anna", "A N"},
        {"anna maria lopez", "A L"},
        {" bob", "B"},
        {"Bo", "B O"},
        {"", ""},
        {"z", "Z"},
        {"élodie durand", "É D"},
        {"e\xCC\x81va", "E\xCC\x81 V"},  // a letter with its combining accent stays one initial
        {"ωmega", "Ω M"},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB kid", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB K"},
    };
    for (const auto& [name, initials] : cases) EXPECT_EQ(chooserInitials(name), initials) << name;
}

TEST(SorvelChooserRows, AgeAndLevelTexts) {
    ui::KavloProfile p;
    p.name = "Mia";
    p.age = Value(std::int64_t{9});
    p.filteringLevel = "strict FILTER";
    RowTexts t = rowTexts(p);
    EXPECT_EQ(t.name, "Mia");
    EXPECT_EQ(t.age, "9 years");
    EXPECT_EQ(t.level, "Strict Filter");
    p.age.reset();
    p.filteringLevel.reset();
    t = rowTexts(p);
    EXPECT_EQ(t.age, "");
    EXPECT_EQ(t.level, "");
}

}  // namespace
