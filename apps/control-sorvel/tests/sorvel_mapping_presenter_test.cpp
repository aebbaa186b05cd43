// The account strip and the save of a choice, without a display: tile geometry and arrow paging,
// clicks, and the "map" round trip against a scripted port with the accounts read from fixture
// files (a uid in every entry, a mapped account missing from the computer, undo, session end).

#include <gtest/gtest.h>

#include <fstream>

#include "apps/control-sorvel/core/MappingPresenter.h"
#include "apps/control-sorvel/tests/SorvelFakes.h"
#include "platform/accounts/LocalAccounts.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::sorvel;
using kavlo::sorvel::test::FakeCommands;
using kavlo::sorvel::test::serviceError;

namespace {

constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

std::string uuidOf(std::int64_t uid, const char* name) { return LocalAccounts::accountUUID(kMachine, uid, name); }

ui::KavloProfilePtr child(std::string id, std::string name) {
    auto p = std::make_shared<ui::KavloProfile>();
    p->identifier = std::move(id);
    p->name = std::move(name);
    return p;
}

// An entry as the sign-in reply gives it: a profile, no uid.
ui::KavloProfileUIDPtr fromLogin(ui::KavloProfilePtr p) {
    auto e = std::make_shared<ui::KavloProfileUID>();
    e->kavloProfile = std::move(p);
    return e;
}

TEST(SorvelStripGeometry, TilesCentredWhenNarrowerAndArrowsAtOpen) {
    struct Case {
        std::size_t accounts;
        double width;
        double documentWidth;
        double firstX;
        bool left, right;
    };
    const Case cases[] = {
        {3, 700, 700, 62, false, false},
        {8, 600, 1536, 0, false, true},
        {0, 600, 600, 300, false, false},
        {3, 576, 576, 0, false, false},  // exactly full: no centring, no arrow
    };
    for (const auto& c : cases) {
        const StripGeometry g = stripGeometry(c.accounts, 0, c.width, c.width);
        SCOPED_TRACE(c.accounts);
        EXPECT_EQ(g.documentWidth, c.documentWidth);
        ASSERT_EQ(g.tiles.size(), c.accounts);
        if (c.accounts) {
            EXPECT_EQ(g.tiles[0], (Frame{c.firstX, 0, 192, 185}));
            EXPECT_EQ(g.tiles.back().x, c.firstX + 192.0 * static_cast<double>(c.accounts - 1));
        }
        EXPECT_EQ(g.arrows.leftShown, c.left);
        EXPECT_EQ(g.arrows.rightShown, c.right);
    }
}

TEST(SorvelStripGeometry, ArrowPagingOverEightAccountsAt600) {
    auto p = MappingPresenter::create({std::make_shared<FakeCommands>(), nullptr}, {}, {});
    struct Step {
        int direction;
        double from;
        double to;
        bool left, right;
    };
    // Two tiles a press; at the end only what remains; back by two, then to the first tile.
    const Step steps[] = {
        {apps::kTowardsLast, 0, 384, true, true},    {apps::kTowardsLast, 384, 768, true, true},
        {apps::kTowardsLast, 768, 960, true, false}, {apps::kTowardsLast, 960, 960, true, false},
        {apps::kTowardsFirst, 960, 576, true, true}, {apps::kTowardsFirst, 192, 0, false, true},
        {apps::kTowardsFirst, 384, 0, false, true},
    };
    for (const auto& s : steps) {
        const apps::PageStep step = p->scroll(2, s.direction, 1536, s.from, 600);
        SCOPED_TRACE(s.from);
        EXPECT_EQ(step.x, s.to);
        EXPECT_EQ(step.arrows.leftShown, s.left);
        EXPECT_EQ(step.arrows.rightShown, s.right);
    }
}

TEST(SorvelStripGeometry, ProfileRowFitsItsTextWithinLimits) {
    struct Case {
        double w, h;
        Frame name;
    };
    const Case cases[] = {
        {60, 12, {(192 - 64) / 2.0, 10, 64, 16}},
        {400, 30, {(192 - 156) / 2.0, 10, 156, 19}},  // long names are cut at 152 (+4)
    };
    for (const auto& c : cases) {
        const Frame f = profileNameFrame(c.w, c.h);
        EXPECT_EQ(f, c.name);
        const Frame icon = filterIconFrame(f);
        EXPECT_EQ(icon.x, f.x - 14);
        EXPECT_EQ(icon.width, 14);
        EXPECT_EQ(icon.y, 10 + (f.height - 14) / 2);
    }
}

class SorvelMappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        write("passwd",
              "ada:x:1000:1000:Ada Admin:/home/ada:/bin/bash\n"
              "kim:x:1001:1001:Kim:/home/kim:/bin/bash\n"
              "lee:x:1002:1002:Lee:/home/lee:/bin/bash\n");
        write("group", "sudo:x:27:ada\n");
        write("login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        write("machine-id", std::string(kMachine) + "\n");
        LocalAccountsSources s;
        s.passwdFile = (root_.path() / "passwd").string();
        s.groupFile = (root_.path() / "group").string();
        s.loginDefs = (root_.path() / "login.defs").string();
        s.machineIdFile = (root_.path() / "machine-id").string();
        s.iconDirectory = (root_.path() / "icons").string();
        accounts_ = std::make_shared<LocalAccounts>(s);
        anna_ = child("p-anna", "Anna");
        ben_ = child("p-ben", "Ben");
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(root_.path() / name) << text; }
    std::shared_ptr<MappingPresenter> open(ui::KavloMapping mapping) {
        auto p = MappingPresenter::create({commands_, accounts_}, {anna_, ben_}, std::move(mapping));
        p->onShowStrip = [this](bool reread) { shown_.push_back(reread); };
        p->onSessionExpired = [this] { ++expired_; };
        p->loadSystemUserInfo();
        return p;
    }
    const ui::SystemUser& user(MappingPresenter& p, const std::string& name) {
        for (const auto& u : p.systemUsers()) {
            if (u.name == name) return u;
        }
        throw std::runtime_error("no account " + name);
    }

    kavlo::test::TempRoot root_;
    std::shared_ptr<LocalAccounts> accounts_;
    std::shared_ptr<FakeCommands> commands_ = std::make_shared<FakeCommands>();
    ui::KavloProfilePtr anna_, ben_;
    std::vector<bool> shown_;
    int expired_ = 0;
};

TEST_F(SorvelMappingTest, StripJoinsTheMapAndWritesUidsIntoItsEntries) {
    ui::KavloMapping m{{uuidOf(1001, "kim"), fromLogin(anna_)}};
    auto entry = m.begin()->second;
    auto p = open(m);
    ASSERT_EQ(p->systemUsers().size(), 3u);
    EXPECT_EQ(entry->uid, "1001");
    const TileModel kim = tileFor(user(*p, "Kim"));
    EXPECT_EQ(kim.kind, "Standard");
    EXPECT_EQ(kim.profileName, "Anna");
    const TileModel ada = tileFor(user(*p, "Ada Admin"));
    EXPECT_EQ(ada.kind, "Administrator");
    EXPECT_FALSE(ada.profileName);
}

TEST_F(SorvelMappingTest, ClicksCountOnlyOnAShownStripAndRememberWhereItStood) {
    auto p = open({});
    EXPECT_FALSE(p->tileClicked(1, false, 192));  // faded out
    EXPECT_FALSE(p->tileClicked(3, true, 192));
    EXPECT_FALSE(p->tileClicked(-1, true, 192));
    EXPECT_EQ(p->lastScrollX(), 0);
    auto picked = p->tileClicked(2, true, 192);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->name, "Lee");
    // The strip comes back where it stood, clamped to what the document allows.
    EXPECT_EQ(p->layout(300, 300).scrollX, 192);
    EXPECT_EQ(p->layout(500, 500).scrollX, 76);
    EXPECT_EQ(p->layout(700, 700).scrollX, 0);
}

TEST_F(SorvelMappingTest, SaveSendsTheWholeMapWithAUidInEveryEntry) {
    // Max's entry came from the sign-in; the strip was read before his account was made, so
    // only the save's own look-up finds his uid.
    auto q = open({{uuidOf(1003, "max"), fromLogin(ben_)}});
    write("passwd",
          "ada:x:1000:1000:Ada Admin:/home/ada:/bin/bash\n"
          "kim:x:1001:1001:Kim:/home/kim:/bin/bash\n"
          "lee:x:1002:1002:Lee:/home/lee:/bin/bash\n"
          "max:x:1003:1003:Max:/home/max:/bin/bash\n");
    q->save(user(*q, "Kim"), anna_);
    ASSERT_EQ(commands_->sent.size(), 1u);
    const auto& sent = commands_->sent[0].mapping;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.at(uuidOf(1001, "kim"))->uid, "1001");
    EXPECT_EQ(sent.at(uuidOf(1001, "kim"))->kavloProfile, anna_);
    EXPECT_EQ(sent.at(uuidOf(1003, "max"))->uid, "1003");
    EXPECT_TRUE(q->saving());
    EXPECT_TRUE(shown_.empty());  // the chooser stays until the answer
    commands_->answer(0);
    EXPECT_FALSE(q->saving());
    EXPECT_EQ(shown_, std::vector<bool>{true});
    EXPECT_EQ(tileFor(user(*q, "Max")).profileName, "Ben");  // read anew
}

TEST_F(SorvelMappingTest, AMappedAccountNotOnTheComputerBlocksTheSave) {
    const std::string gone = uuidOf(1009, "old");
    ui::KavloMapping m{{gone, fromLogin(ben_)}, {uuidOf(1002, "lee"), fromLogin(anna_)}};
    auto p = open(m);
    p->save(user(*p, "Kim"), anna_);
    EXPECT_TRUE(commands_->sent.empty());
    ASSERT_TRUE(p->message());
    EXPECT_NE(p->message()->find("Ben"), std::string::npos) << *p->message();
    // Kim's choice is not kept; the other entries are as they were.
    EXPECT_FALSE(p->mapping().count(uuidOf(1001, "kim")));
    EXPECT_EQ(p->mapping().size(), 2u);
    EXPECT_EQ(shown_, std::vector<bool>{false});
    // Once that entry is gone the next save goes out and the message goes.
    auto q = open({{uuidOf(1002, "lee"), fromLogin(anna_)}});
    q->save(user(*q, "Kim"), ben_);
    EXPECT_EQ(commands_->sent.size(), 1u);
    EXPECT_FALSE(q->message());
}

TEST_F(SorvelMappingTest, ARefusedSavePutsTheEntryBack) {
    struct Case {
        const char* what;
        bool mappedBefore;
        ui::KavloProfilePtr chosen;  // none: unmap
        OptError error;
    };
    const Case cases[] = {
        {"unmap, stale token", true, nullptr, serviceError(202)},
        {"map, no token", false, ben_, ui::uiError(ui::uierror::kNoLoginToken)},
        {"another profile, refused", true, ben_, serviceError(101, "KavloError")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        commands_->sent.clear();
        shown_.clear();
        ui::KavloMapping m;
        if (c.mappedBefore) m[uuidOf(1001, "kim")] = fromLogin(anna_);
        auto before = m;
        auto p = open(m);
        p->save(user(*p, "Kim"), c.chosen);
        ASSERT_EQ(commands_->sent.size(), 1u);
        EXPECT_EQ(commands_->sent[0].mapping.count(uuidOf(1001, "kim")), c.chosen ? 1u : 0u);
        commands_->answer(0, c.error);
        EXPECT_EQ(p->mapping(), before);
        EXPECT_FALSE(p->message());  // nothing is said
        EXPECT_EQ(shown_, std::vector<bool>{true});
        EXPECT_EQ(tileFor(user(*p, "Kim")).profileName,
                  c.mappedBefore ? std::optional<std::string>("Anna") : std::nullopt);
    }
}

TEST_F(SorvelMappingTest, UnmapSendsTheMapWithoutTheAccount) {
    auto p = open({{uuidOf(1001, "kim"), fromLogin(anna_)}, {uuidOf(1002, "lee"), fromLogin(ben_)}});
    p->save(user(*p, "Kim"), nullptr);
    ASSERT_EQ(commands_->sent.size(), 1u);
    EXPECT_EQ(commands_->sent[0].mapping.size(), 1u);
    EXPECT_TRUE(commands_->sent[0].mapping.count(uuidOf(1002, "lee")));
    commands_->answer(0);
    EXPECT_FALSE(p->mapping().count(uuidOf(1001, "kim")));
    EXPECT_FALSE(tileFor(user(*p, "Kim")).profileName);
}

TEST_F(SorvelMappingTest, ConnectionGoneEndsTheSession) {
    for (const char* domain : {"KavloUI", "Kavlo"}) {
        SCOPED_TRACE(domain);
        expired_ = 0;
        shown_.clear();
        commands_->sent.clear();
        auto p = open({{uuidOf(1002, "lee"), fromLogin(ben_)}});
        p->save(user(*p, "Kim"), anna_);
        commands_->answer(0, Error(domain, 8));
        EXPECT_EQ(expired_, 1);
        EXPECT_TRUE(shown_.empty());
        EXPECT_TRUE(p->sessionExpired());
        EXPECT_TRUE(p->mapping().empty());
        EXPECT_TRUE(p->kavloProfiles().empty());
        // Nothing more goes out from an ended session.
        p->cancel();
        EXPECT_TRUE(shown_.empty());
    }
    // A client without a connection answers before the call returns.
    commands_->autoAnswer = OptError(ui::uiError(ui::uierror::kConnectionClosed));
    expired_ = 0;
    auto p = open({});
    p->save(p->systemUsers()[1], anna_);
    EXPECT_EQ(expired_, 1);
}

TEST_F(SorvelMappingTest, CancelSendsNothingAndKeepsTheAccountsRead) {
    auto p = open({});
    write("passwd", "ada:x:1000:1000:Ada Admin:/home/ada:/bin/bash\n");
    p->cancel();
    EXPECT_TRUE(commands_->sent.empty());
    EXPECT_EQ(shown_, std::vector<bool>{false});
    EXPECT_EQ(p->systemUsers().size(), 3u);
}

TEST_F(SorvelMappingTest, ACancelWhileTheSaveIsOutStillTakesItsAnswer) {
    auto p = open({{uuidOf(1001, "kim"), fromLogin(anna_)}});
    const auto before = p->mapping();
    p->save(user(*p, "Kim"), ben_);
    p->cancel();
    EXPECT_EQ(shown_, std::vector<bool>{false});  // the strip at once
    commands_->answer(0, serviceError(202));
    EXPECT_EQ(p->mapping(), before);  // the refused choice is still put back
    EXPECT_EQ(shown_, (std::vector<bool>{false, true}));
    EXPECT_EQ(tileFor(user(*p, "Kim")).profileName, "Anna");
}

TEST_F(SorvelMappingTest, AnAnswerAfterThePresenterWentIsDropped) {
    auto p = open({});
    p->save(user(*p, "Kim"), anna_);
    p.reset();
    commands_->answer(0, serviceError(202));
    EXPECT_TRUE(shown_.empty());
}

}  // namespace
