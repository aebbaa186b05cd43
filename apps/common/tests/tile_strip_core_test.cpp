// The tile strips' rules without a display: the accounts as each screen lists them, initials,
// the server's colour texts, where the tiles go and where a page step lands, what a profile's
// picture circle shows, and which picture addresses and file names are used.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "apps/common/core/Colours.h"
#include "apps/common/core/Initials.h"
#include "apps/common/core/LocalUsers.h"
#include "apps/common/core/TileStrip.h"
#include "platform/accounts/LocalAccounts.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::apps;

namespace {

// A passwd/group pair: admin A, standard B, guest C, standard D, plus system and no-shell
// accounts that are never listed.
class AccountsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        write("passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "anna:x:1000:1000:Anna Admin,,,:/home/anna:/bin/bash\n"
              "ben:x:1001:1001:Ben:/home/ben:/bin/bash\n"
              "gus:x:1002:1002::/home/gus:/bin/bash\n"
              "dora:x:1003:1003:Dora Déjà:/home/dora:/bin/zsh\n"
              "svc:x:1004:1004:Service:/home/svc:/usr/sbin/nologin\n");
        write("group", "sudo:x:27:anna\n_guest:x:900:gus\nanna:x:1000:\n");
        write("login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        write("machine-id", "0123456789abcdef0123456789abcdef\n");
        LocalAccountsSources s;
        s.passwdFile = (root_.path() / "passwd").string();
        s.groupFile = (root_.path() / "group").string();
        s.loginDefs = (root_.path() / "login.defs").string();
        s.machineIdFile = (root_.path() / "machine-id").string();
        s.iconDirectory = (root_.path() / "icons").string();
        accounts_ = std::make_unique<LocalAccounts>(s);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(root_.path() / name) << text; }
    std::string names(const std::vector<ui::SystemUser>& users) const {
        std::string out;
        for (const auto& u : users) out += u.name.substr(0, 1);
        return out;
    }
    test::TempRoot root_;
    std::unique_ptr<LocalAccounts> accounts_;
};

TEST_F(AccountsFixture, TypesComeFromTheGroupsAndEachScreenHasItsOrder) {
    auto listed = listSystemUsers(*accounts_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ(names(*listed), "ABgD");  // "gus" has no full name: his login name is shown
    const int types[] = {0, 1, 2, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*listed)[i].type, types[i]) << i;
        EXPECT_EQ((*listed)[i].admin, types[i] == 0) << i;
        EXPECT_EQ((*listed)[i].uuid,
                  LocalAccounts::accountUUID("0123456789abcdef0123456789abcdef", 1000 + static_cast<int>(i),
                                             std::vector<std::string>{"anna", "ben", "gus", "dora"}[i]));
    }
    EXPECT_EQ((*listed)[3].name, "Dora Déjà");
    EXPECT_EQ((*listed)[0].uid, "1000");

    struct Row {
        AccountOrder order;
        const char* expected;
    };
    for (const Row& r : {Row{AccountOrder::standardFirst, "BDgA"}, Row{AccountOrder::administratorsFirst, "ABDg"},
                         Row{AccountOrder::directory, "ABgD"}}) {
        std::vector<ui::SystemUser> users;
        loadSystemUserInfo(*accounts_, users, nullptr, r.order);
        EXPECT_EQ(names(users), r.expected);
    }
    EXPECT_EQ(accountTypeText(0), "Administrator");
    EXPECT_EQ(accountTypeText(1), "Standard");
    EXPECT_EQ(accountTypeText(2), "Guest");
    EXPECT_EQ(accountTypeText(7), "");
}

TEST_F(AccountsFixture, TheJoinGivesEachAccountItsProfileAndFillsTheEntrysUid) {
    auto listed = *listSystemUsers(*accounts_);
    auto ada = std::make_shared<ui::KavloProfile>();
    ada->identifier = "ada";
    auto entry = std::make_shared<ui::KavloProfileUID>();
    entry->kavloProfile = ada;
    auto stranger = std::make_shared<ui::KavloProfileUID>();
    stranger->kavloProfile = ada;
    ui::KavloMapping mapping{{listed[1].uuid, entry}, {"NOT-LISTED", stranger}};
    ui::KavloMapping copy = mapping;  // a screen's shallow copy: the same entries

    std::vector<ui::SystemUser> users;
    loadSystemUserInfo(*accounts_, users, &copy, AccountOrder::administratorsFirst);
    EXPECT_EQ(users[1].kavloProfile, ada);
    EXPECT_FALSE(users[0].kavloProfile);
    EXPECT_EQ(mapping.at(listed[1].uuid)->uid, "1001");
    EXPECT_FALSE(mapping.at("NOT-LISTED")->uid);

    // A listing that fails keeps the list the screen held.
    write("passwd", "");
    std::filesystem::remove(root_.path() / "machine-id");
    loadSystemUserInfo(*accounts_, users, &copy, AccountOrder::standardFirst);
    EXPECT_EQ(names(users), "BDgA");
}

TEST(InitialsTest, AvatarAndBadgeInitialsCountGraphemesInAnyScript) {
    struct Row {
        const char* name;
        const char* avatar;  // the grey avatar's
        const char* badge;   // the coloured badge's (with an account name)
    };
    const Row rows[] = {
        {"emma", "E M M", "E M"},
        {"Bob", "B", "B O"},
        {"Al", "A", "A L"},
        {"E", "E", "E"},
        {"", "", ""},
        {"anna maria smith", "A N N", "A S"},
        {" smith", "  S M", "S"},
        {" ", " ", " "},
        {"\u00e9lodie", "\u00c9 L O", "\u00c9 L"},          // accented
        {"e\u0301va", "E\u0301", "E\u0301 V"},              // a combining mark stays with its letter
        {"\u674e\u5c0f\u9f99", "\u674e", "\u674e \u5c0f"},  // no case: kept
        {"\u0436\u0435\u043d\u044f", "\u0416 \u0415 \u041d", "\u0416 \u0415"},
        {"stra\u00dfe", "S T R", "S T"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(avatarInitials(r.name), r.avatar) << r.name;
        EXPECT_EQ(colouredBadgeInitials(r.name, "Pat"), r.badge) << r.name;
    }
    // Without an account name a blank profile name gives nothing.
    EXPECT_EQ(colouredBadgeInitials(" ", ""), "");
    EXPECT_EQ(capitalised("ada LOVELACE"), "Ada Lovelace");
    EXPECT_EQ(capitalised("\u00e9mile"), "\u00c9mile");
}

TEST(ColoursTest, TheServersRGBTextsAndTheGreyDefault) {
    struct Row {
        std::optional<std::string> text;
        double red, green, blue;
    };
    const Row rows[] = {
        {"rgb(49, 136, 244)", 49, 136, 244}, {"rgb(49,136,244)", 49, 136, 244},
        {"49, 136, 244", 49, 136, 244},      {"rgba(10, 20, 30, 0.5)", 128, 128, 128},  // four parts
        {"rgb(1, 2)", 128, 128, 128},        {"", 128, 128, 128},
        {std::nullopt, 128, 128, 128},       {"rgb(a, b, c)", 0, 0, 0},
        {"RGB(10, 20, 30)", 0, 20, 30},  // case-sensitive
        {"rgb(300, -5, 12.9)", 300, -5, 12}, {"rgb(99999999999, +7, -99999999999)", 2147483647, 7, -2147483648.0},
    };
    for (const Row& r : rows) {
        const RGBColour c = r.text ? colourFromRGBString(std::string_view(*r.text)) : colourFromRGBString(std::nullopt);
        EXPECT_EQ(c.red, r.red) << r.text.value_or("(none)");
        EXPECT_EQ(c.green, r.green) << r.text.value_or("(none)");
        EXPECT_EQ(c.blue, r.blue) << r.text.value_or("(none)");
    }
    const RGBColour wild = colourFromRGBString(std::string_view("rgb(300, -5, 12)"));
    EXPECT_EQ(wild.clampedRed(), 255);
    EXPECT_EQ(wild.clampedGreen(), 0);
}

TEST(TileStripTest, TilesAreCentredOrStartLeftAndTheArrowsShowWhatIsHidden) {
    struct Row {
        std::size_t tiles;
        double pitch, width;
        bool centre;
        double offset, document;
        bool left, right;
    };
    const Row rows[] = {
        {0, 160, 700, true, 350, 700, false, false},  {3, 160, 700, true, 110, 700, false, false},
        {6, 160, 700, true, 0, 960, false, true},     {6, 156, 700, true, 0, 936, false, true},
        {5, 135, 700, true, 12.5, 700, false, false}, {5, 135, 700, false, 0, 700, false, false},
        {7, 135, 700, false, 0, 945, false, true},
    };
    for (const Row& r : rows) {
        const StripLayout l = stripLayout(r.tiles, r.pitch, r.width, r.centre);
        EXPECT_EQ(l.offset, r.tiles ? r.offset : l.offset) << r.tiles;
        EXPECT_EQ(l.documentWidth, r.document) << r.tiles;
        const ArrowState a = arrowsAtOpen(r.tiles, r.pitch, 0, r.width);
        EXPECT_EQ(a.leftShown, r.left) << r.tiles;
        EXPECT_EQ(a.rightShown, r.right) << r.tiles;
    }
}

TEST(TileStripTest, PageStepsStopAtTileBoundariesAndAtEitherEnd) {
    struct Row {
        int count, direction;
        double document, from, clip, pitch;
        double to;
        bool left, right;
    };
    const Row rows[] = {
        // Ten tiles at 135 in a 700-wide clip (five whole tiles visible).
        {2, kTowardsLast, 1350, 0, 700, 135, 270, true, true},
        {2, kTowardsLast, 1350, 270, 700, 135, 540, true, true},
        {2, kTowardsLast, 1350, 540, 700, 135, 675, true, false},  // one tile was left
        {2, kTowardsFirst, 1350, 675, 700, 135, 405, true, true},
        {2, kTowardsFirst, 1350, 135, 700, 135, 0, false, true},
        // An offset between boundaries counts from the boundary before it.
        {2, kTowardsLast, 1600, 200, 700, 160, 480, true, true},
        // The wizard's scroll to its selection: index 6, three tiles on.
        {3, kTowardsLast, 8 * 156, 0, 700, 156, 3 * 156, true, true},
        {2, kTowardsLast, 640, 0, 700, 160, 0, false, false},
    };
    for (const Row& r : rows) {
        const PageStep s = pageTarget(r.count, r.direction, r.document, r.from, r.clip, r.pitch);
        EXPECT_EQ(s.x, r.to) << r.from << " by " << r.count;
        EXPECT_EQ(s.arrows.leftShown, r.left) << r.from;
        EXPECT_EQ(s.arrows.rightShown, r.right) << r.from;
    }
}

TEST(TileStripTest, WhatAPictureCircleShows) {
    auto profile = [](std::optional<std::string> name, std::optional<std::string> url) {
        ui::KavloProfile p;
        p.identifier = "kid-1";
        p.name = std::move(name);
        p.thumbnailURL = std::move(url);
        return p;
    };
    const std::string colourText = R"J({"bg_color":"rgb(10, 20, 30)","text_color":"rgb(255, 255, 255)"})J";
    struct Row {
        const char* what;
        ui::KavloProfile p;
        BadgeStyle style;
        std::optional<std::string> file;
        PictureKind kind;
        const char* initials;
    };
    const Row rows[] = {
        {"file first", profile("emma", "https://pics/x.png"), BadgeStyle::fixedGrey, "/f.png", PictureKind::file, ""},
        {"address", profile("emma", "https://pics/x.png"), BadgeStyle::fixedGrey, {}, PictureKind::download, ""},
        {"no address, grey", profile("emma", {}), BadgeStyle::fixedGrey, {}, PictureKind::initials, "E M M"},
        {"colours, grey", profile("Jo", colourText), BadgeStyle::fixedGrey, {}, PictureKind::initials, "J"},
        {"plain text, grey", profile("", "not an address"), BadgeStyle::fixedGrey, {}, PictureKind::initials, ""},
        {"colours",
         profile("anna maria smith", colourText),
         BadgeStyle::serverColours,
         {},
         PictureKind::colouredInitials,
         "A S"},
        {"no address, coloured", profile("emma", ""), BadgeStyle::serverColours, {}, PictureKind::placeholder, ""},
        {"plain text, coloured",
         profile("emma", "not an address"),
         BadgeStyle::serverColours,
         {},
         PictureKind::empty,
         ""},
        {"address, coloured",
         profile("emma", "https://pics/x.png"),
         BadgeStyle::serverColours,
         {},
         PictureKind::download,
         ""},
    };
    for (const Row& r : rows) {
        const PictureChoice c = choosePicture(r.p, r.style, r.file, "Pat");
        EXPECT_EQ(c.kind, r.kind) << r.what;
        EXPECT_EQ(c.initials, r.initials) << r.what;
    }
    const PictureChoice coloured = choosePicture(profile("x", colourText), BadgeStyle::serverColours, {}, "Pat");
    EXPECT_EQ(coloured.background.red, 10);
    EXPECT_EQ(coloured.text.blue, 255);
    // Keys missing: the parser's grey.
    EXPECT_EQ(choosePicture(profile("x", "{}"), BadgeStyle::serverColours, {}, "Pat").background.red, 128);
}

TEST(TileStripTest, OnlySafeAddressesAreFetchedAndOnlySafeNamesKept) {
    struct Address {
        const char* url;
        bool schemeAndHost, https, httpAllowed;
    };
    const Address addresses[] = {
        {"https://cdn.example/p.png", true, true, true},
        {"HTTPS://cdn.example:8443/p.png", true, true, true},
        {"http://cdn.example/p.png", true, false, true},
        {"file:///etc/shadow", false, false, false},
        {"ftp://cdn.example/p.png", true, false, false},
        {"https:///nohost", false, false, false},
        {"//cdn.example/p.png", false, false, false},
        {"{\"bg_color\":\"rgb(1,2,3)\"}", false, false, false},
        {"", false, false, false},
    };
    for (const Address& a : addresses) {
        EXPECT_EQ(hasSchemeAndHost(a.url), a.schemeAndHost) << a.url;
        EXPECT_EQ(pictureDownloadAllowed(a.url, false), a.https) << a.url;
        EXPECT_EQ(pictureDownloadAllowed(a.url, true), a.httpAllowed) << a.url;
    }
    EXPECT_EQ(thumbnailFileName("kid-1_A"), "kid-1_A.png");
    EXPECT_EQ(thumbnailFileName(std::string(64, 'a')), std::string(64, 'a') + ".png");
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a/b"), std::string(".."), std::string("."),
          std::string("a.b"), std::string("\u00e9"), std::string("a b"), std::string("a\0b", 3)})
        EXPECT_FALSE(thumbnailFileName(bad)) << bad;
}

}  // namespace
