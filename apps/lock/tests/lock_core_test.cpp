// The lock program's rules without a display: launch options and modes, end-time texts, kinds'
// looks, the token, the service's requests and the notices, the hand-over read at start.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "apps/lock/core/Dashboard.h"
#include "apps/lock/core/LockLook.h"
#include "apps/lock/core/LockMessages.h"
#include "apps/lock/core/LockScreenModel.h"
#include "apps/lock/core/ScreenTimeArguments.h"
#include "platform/value/PropertyList.h"

namespace kavlo::lock {
namespace {

constexpr const char* kConstant = "K9lockCST";

std::vector<std::string> argv(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/libexec/kavlo/Horalux");
    return rest;
}

TEST(ScreenTimeArguments, AreReadUntilTheFirstOtherArgumentAndGiveTheModes) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::optional<std::string> user, uid, token, kind;
        double duration;
        bool dashboardOnly;
        std::int64_t endMinute;
        std::string shownKind;
        bool opensAtOnce;
    };
    const std::vector<Case> cases = {
        {"no options", {}, {}, {}, {}, {}, -1, true, 730, "daytime", false},
        {"night lock",
         {"-u", "anna", "-i", "1001", "-d", "420", "-t", "tok", "-k", "nighttime"},
         "anna",
         "1001",
         "tok",
         "nighttime",
         420,
         false,
         420,
         "nighttime",
         false},
        {"unknown option stops reading",
         {"-u", "anna", "-x", "1", "-k", "familytime"},
         "anna",
         {},
         {},
         {},
         -1,
         true,
         730,
         "daytime",
         false},
        {"-d last has no value", {"-u", "anna", "-d"}, "anna", {}, {}, {}, -1, true, 730, "daytime", false},
        {"730 is dashboard-only", {"-d", "730"}, {}, {}, {}, {}, 730, true, 730, "daytime", false},
        {"729 is a lock", {"-d", "729"}, {}, {}, {}, {}, 729, false, 729, "daytime", false},
        {"731 is a lock", {"-d", "731"}, {}, {}, {}, {}, 731, false, 731, "daytime", false},
        {"fraction is truncated", {"-d", "1290.9"}, {}, {}, {}, {}, 1290.9, false, 1290, "daytime", false},
        {"half a minute ends at 0", {"-d", "0.5"}, {}, {}, {}, {}, 0.5, false, 0, "daytime", false},
        {"0 is dashboard-only", {"-d", "0"}, {}, {}, {}, {}, 0, true, 730, "daytime", false},
        {"last kind wins",
         {"-k", "familytime", "-k", "nighttime"},
         {},
         {},
         {},
         "nighttime",
         -1,
         true,
         730,
         "nighttime",
         false},
        {"dashboard token opens at once",
         {"-u", "anna", "-t", "abc"},
         "anna",
         {},
         "abc",
         {},
         -1,
         true,
         730,
         "daytime",
         true},
        {"token with an end does not open",
         {"-d", "0", "-t", "abc"},
         {},
         {},
         "abc",
         {},
         0,
         true,
         730,
         "daytime",
         false},
        // A -d that does not convert as a whole means the dashboard alone.
        {"trailing characters", {"-d", "420x"}, {}, {}, {}, {}, -1, true, 730, "daytime", false},
        {"leading blank", {"-d", " 420"}, {}, {}, {}, {}, -1, true, 730, "daytime", false},
        {"empty", {"-d", ""}, {}, {}, {}, {}, -1, true, 730, "daytime", false},
        {"infinite", {"-d", "inf"}, {}, {}, {}, {}, -1, true, 730, "daytime", false},
        {"not a number", {"-d", "nan"}, {}, {}, {}, {}, -1, true, 730, "daytime", false},
        {"too large", {"-d", "1e300"}, {}, {}, {}, {}, 1e300, true, 730, "daytime", false},
        {"unconverting after a good one", {"-d", "420", "-d", "x"}, {}, {}, {}, {}, -1, true, 730, "daytime", false},
        {"unknown kind looks like daytime",
         {"-d", "600", "-k", "weekend"},
         {},
         {},
         {},
         "weekend",
         600,
         false,
         600,
         "weekend",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = parseScreenTimeArguments(argv(c.arguments));
        EXPECT_EQ(a.username, c.user);
        EXPECT_EQ(a.uid, c.uid);
        EXPECT_EQ(a.dashboardToken, c.token);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.duration, c.duration);
        auto mode = lockModeOf(a);
        EXPECT_EQ(mode.dashboardOnly, c.dashboardOnly);
        EXPECT_EQ(mode.endMinute, c.endMinute);
        EXPECT_EQ(mode.kind, c.shownKind);
        EXPECT_EQ(mode.opensDashboardAtOnce, c.opensAtOnce);
    }
    EXPECT_EQ(parseScreenTimeArguments({}).duration, -1);
}

// The service's dashboard launch (no "-d") shows the dashboard whether or not it named a token;
// a lock, even one read as dashboard-only, opens nothing by itself.
TEST(ScreenTimeArguments, TheDashboardLaunchShowsTheDashboardAtOnce) {
    struct Case {
        std::vector<std::string> arguments;
        bool opens, asks;
    };
    const std::vector<Case> cases = {
        {{"-u", "anna"}, false, true},
        {{"-u", "anna", "-t", "tok"}, true, false},
        {{"-u", "anna", "-d", "730", "-t", "tok"}, false, false},
        {{"-u", "anna", "-d", "730"}, false, false},
        {{"-u", "anna", "-d", "420", "-k", "nighttime"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto mode = lockModeOf(parseScreenTimeArguments(argv(c.arguments)));
        EXPECT_EQ(mode.opensDashboardAtOnce, c.opens);
        EXPECT_EQ(mode.asksForDashboardAtOnce, c.asks);
    }
}

TEST(LockTexts, EndTimesReadAsAmAndPm) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "12:00 am"},   {59, "12:59 am"},   {60, "1:00 am"},    {420, "7:00 am"},
        {719, "11:59 am"}, {720, "12:00 pm"},  {730, "12:10 pm"},  {780, "1:00 pm"},
        {1290, "9:30 pm"}, {1439, "11:59 pm"}, {1440, "12:00 am"}, {1500, "1:00 am"},
    };
    for (const auto& [minute, text] : cases) EXPECT_EQ(endTimeText(minute), text) << minute;
    EXPECT_EQ(endLineText(420), "This block ends at 7:00 am");
}

TEST(LockTexts, EachKindHasItsHeadlineColoursAndIcon) {
    struct Case {
        const char* kind;
        const char* row;
        const char* headline;
        apps::RGBColour text, button, switchColour;
        const char* icon;
    };
    const std::vector<Case> cases = {
        {"nighttime",
         "nighttime",
         "Get Some Sleep, Good Night!",
         {175, 175, 226},
         {21, 21, 79},
         {223, 223, 255},
         "nighttimeSwitch"},
        {"familytime",
         "familytime",
         "It\u2019s Familytime. Enjoy yourself!",
         {17, 17, 17},
         {104, 90, 77},
         {49, 42, 30},
         "familytimeSwitch"},
        {"daytime", "daytime", "Blocked", {255, 255, 255}, {28, 98, 102}, {255, 255, 255}, "daytimeSwitch"},
        {"weekend", "daytime", "Blocked", {255, 255, 255}, {28, 98, 102}, {255, 255, 255}, "daytimeSwitch"},
    };
    auto same = [](const apps::RGBColour& a, const apps::RGBColour& b) {
        return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto look = lookOfKind(c.kind);
        EXPECT_EQ(look.kind, c.row);
        EXPECT_EQ(look.headline, c.headline);
        EXPECT_TRUE(same(look.textColour, c.text));
        EXPECT_TRUE(same(look.buttonColour, c.button));
        EXPECT_TRUE(same(look.switchColour, c.switchColour));
        EXPECT_EQ(look.switchIcon, c.icon);
    }
}

TEST(LockTexts, TheModelShowsTheModeTheKindAndTheSwitchTitle) {
    LockScreenModel night(parseScreenTimeArguments(argv({"-u", "anna", "-d", "420", "-k", "nighttime"})), true);
    EXPECT_EQ(night.look().headline, "Get Some Sleep, Good Night!");
    EXPECT_EQ(night.endLine(), "This block ends at 7:00 am");
    EXPECT_EQ(night.imageName(), "nighttime");
    EXPECT_EQ(night.switchTitle(), "Switch user");
    EXPECT_FALSE(night.mode().dashboardOnly);

    LockScreenModel dashboard(parseScreenTimeArguments(argv({"-u", "anna"})), false);
    EXPECT_TRUE(dashboard.mode().dashboardOnly);
    EXPECT_EQ(dashboard.look().headline, "Blocked");
    EXPECT_EQ(dashboard.imageName(), "daytime");
    EXPECT_EQ(dashboard.endLine(), "This block ends at 12:10 pm");
    EXPECT_EQ(dashboard.switchTitle(), "Log out");

    LockScreenModel endOfDay(parseScreenTimeArguments(argv({"-d", "1440"})), true);
    EXPECT_EQ(endOfDay.endLine(), "This block ends at 12:00 am");

    // A new end changes the end line only; a new kind the look and the end line together.
    EXPECT_TRUE(night.apply(NewEndRequest{1290, std::nullopt}));
    EXPECT_EQ(night.endLine(), "This block ends at 9:30 pm");
    EXPECT_EQ(night.look().kind, "nighttime");
    EXPECT_TRUE(night.apply(NewEndRequest{1000, std::string("familytime")}));
    EXPECT_EQ(night.look().headline, "It\u2019s Familytime. Enjoy yourself!");
    EXPECT_EQ(night.look().switchIcon, "familytimeSwitch");
    EXPECT_EQ(night.imageName(), "familytime");
    EXPECT_EQ(night.endLine(), "This block ends at 4:40 pm");
    EXPECT_FALSE(night.apply(NewEndRequest{1000, std::string("familytime")}));
}

TEST(LockToken, IsTheUpperCaseMD5OfTheThreePartsJoinedWithUnderscores) {
    // The same values the service's own token function gives.
    EXPECT_EQ(lockToken("812", kConstant, "anna"), "A5012EB772837EDC753E2D9220F50841");
    EXPECT_EQ(lockToken("anna", kConstant, "420"), "C5F4F3D5B294066E9B3B331E2F33D6B1");
}

class LockRequests : public ::testing::Test {
protected:
    LockIdentity me{std::string("anna"), std::string(kConstant), 812, 0};

    static Notification request(Dictionary info, uid_t sender = 0) {
        Notification note;
        note.name = kRequestNotification;
        note.userInfo = Value(std::move(info));
        note.senderUid = sender;
        note.senderPid = 1;
        return note;
    }
    static Dictionary update(const std::string& command, const std::string& user, Value end, const std::string& token) {
        return dict({{"command", command}, {"username", user}, {"newduration", std::move(end)}, {"token", token}});
    }
    std::string tokenFor(const std::string& user, const std::string& end) const {
        return lockToken(user, kConstant, end);
    }
};

TEST_F(LockRequests, OnlyTheServicesSignedRequestsForThisUserCount) {
    const std::string good = tokenFor("anna", "420");
    Dictionary blocker = update("updateblocker", "anna", std::int64_t{420}, good);
    blocker["type"] = "familytime";
    Dictionary blockerUnknownKind = blocker;
    blockerUnknownKind["type"] = "weekend";
    Dictionary blockerNoKind = update("updateblocker", "anna", std::int64_t{420}, good);

    struct Case {
        const char* what;
        Notification note;
        int outcome;  // 0 nothing, 1 refresh, 2 new end
        std::int64_t end;
        std::optional<std::string> kind;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"refresh", request(dict({{"command", "refresh"}})), 1, 0, {}},
        {"refresh from a user's process", request(dict({{"command", "refresh"}}), 1000), 0, 0, {}},
        {"no command", request(dict({{"username", "anna"}})), 0, 0, {}},
        {"command not text", request(dict({{"command", std::int64_t{1}}})), 0, 0, {}},
        {"other command", request(dict({{"command", "quit"}})), 0, 0, {}},
        {"update duration", request(update("updateduration", "anna", std::int64_t{420}, good)), 2, 420, {}},
        {"update as a whole real", request(update("updateduration", "anna", 420.0, good)), 2, 420, {}},
        {"update from a user's process",
         request(update("updateduration", "anna", std::int64_t{420}, good), 1000),
         0,
         0,
         {}},
        {"another user",
         request(update("updateduration", "bert", std::int64_t{420}, tokenFor("bert", "420"))),
         0,
         0,
         {}},
        {"token of another user",
         request(update("updateduration", "anna", std::int64_t{420}, tokenFor("bert", "420"))),
         0,
         0,
         {}},
        {"token of another end", request(update("updateduration", "anna", std::int64_t{421}, good)), 0, 0, {}},
        {"end as text", request(update("updateduration", "anna", "420", good)), 0, 0, {}},
        {"negative end", request(update("updateduration", "anna", std::int64_t{-1}, tokenFor("anna", "-1"))), 0, 0, {}},
        {"end past the day",
         request(update("updateduration", "anna", std::int64_t{1441}, tokenFor("anna", "1441"))),
         0,
         0,
         {}},
        {"huge end", request(update("updateduration", "anna", 1e300, tokenFor("anna", "1e+300"))), 0, 0, {}},
        {"NaN end", request(update("updateduration", "anna", nan, tokenFor("anna", "nan"))), 0, 0, {}},
        {"end of day",
         request(update("updateduration", "anna", std::int64_t{1440}, tokenFor("anna", "1440"))),
         2,
         1440,
         {}},
        {"new kind", request(blocker), 2, 420, std::string("familytime")},
        {"kind missing", request(blockerNoKind), 0, 0, {}},
        {"kind unknown", request(blockerUnknownKind), 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = readLockRequest(c.note, me);
        EXPECT_EQ(static_cast<int>(got.index()), c.outcome);
        if (auto* end = std::get_if<NewEndRequest>(&got)) {
            EXPECT_EQ(end->endMinute, c.end);
            EXPECT_EQ(end->kind, c.kind);
        }
    }

    // Without its user name or the constant from the service the lock takes nothing.
    for (LockIdentity unsigned_ : {LockIdentity{std::nullopt, std::string(kConstant), 812, 0},
                                   LockIdentity{std::string("anna"), std::nullopt, 812, 0}}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(
            readLockRequest(request(dict({{"command", "refresh"}})), unsigned_)));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(
            readLockRequest(request(update("updateduration", "anna", std::int64_t{420}, good)), unsigned_)));
        EXPECT_FALSE(refreshAnswer(unsigned_));
        EXPECT_FALSE(terminationNotice(unsigned_));
    }
}

TEST_F(LockRequests, AnswersAndNoticesCarryTheOwnPidAndTheirTokens) {
    auto answer = refreshAnswer(me);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["PID"].asInteger(), std::optional<std::int64_t>(812));
    EXPECT_EQ(*(*answer)["UserName"].asString(), "anna");
    EXPECT_EQ(*(*answer)["Token"].asString(), "A5012EB772837EDC753E2D9220F50841");

    auto notice = terminationNotice(me);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["PID"].asInteger(), std::optional<std::int64_t>(0));
    EXPECT_EQ((*notice)["OrigPID"].asInteger(), std::optional<std::int64_t>(812));
    EXPECT_EQ(*(*notice)["UserName"].asString(), "anna");
    EXPECT_EQ(*(*notice)["Token"].asString(), lockToken("0", kConstant, "anna"));
    EXPECT_EQ((*notice)["Token"].asString()->size(), 32u);

    EXPECT_EQ(*dashboardClosedNotice(1001)["UID"].asString(), "1001");
    EXPECT_EQ(*dashboardClosedNotice(std::nullopt)["UID"].asString(), "0");
}

TEST(LockHandOver, IsReadFromAPropertyListAndNothingElse) {
    const std::string good = PropertyList::toXML(Value(dict({{kHandOverTokenConstant, kConstant},
                                                             {kHandOverUIHashPlaceholder, "H1"},
                                                             {kHandOverServiceUID, std::int64_t{1234}}})));
    auto read = readLaunchHandOver(good);
    EXPECT_EQ(read.tokenConstant, std::optional<std::string>(kConstant));
    EXPECT_EQ(read.uiHashPlaceholder, std::optional<std::string>("H1"));
    EXPECT_EQ(read.serviceUid, 1234u);
    // Without a uid, or with one out of range, root's requests are the ones that count.
    EXPECT_EQ(readLaunchHandOver(PropertyList::toXML(Value(dict({{kHandOverTokenConstant, kConstant}})))).serviceUid,
              0u);
    EXPECT_EQ(
        readLaunchHandOver(PropertyList::toXML(Value(dict({{kHandOverServiceUID, std::int64_t{-1}}})))).serviceUid, 0u);

    const std::vector<std::pair<const char*, std::string>> bad = {
        {"nothing", ""},
        {"not a plist", "TokenConstant=Q7m2Zx9Kd\n"},
        {"an array", PropertyList::toXML(Value(Array{Value(kConstant)}))},
        {"constant not text", PropertyList::toXML(Value(dict({{kHandOverTokenConstant, std::int64_t{5}}})))},
        {"empty constant", PropertyList::toXML(Value(dict({{kHandOverTokenConstant, ""}})))},
        {"too long", good + std::string(kHandOverLimit, ' ')},
    };
    for (const auto& [what, bytes] : bad) {
        SCOPED_TRACE(what);
        auto got = readLaunchHandOver(bytes);
        EXPECT_FALSE(got.tokenConstant);
        if (std::string(what) != "constant not text" && std::string(what) != "empty constant") {
            EXPECT_FALSE(got.uiHashPlaceholder);
        }
    }
}

TEST(GraceTime, TheNoteKeepsAHundredVisibleCharactersAndTheChoiceItsFirstWord) {
    EXPECT_EQ(cutGraceNote(std::string(150, 'a')), std::string(100, 'a'));
    EXPECT_EQ(cutGraceNote("short"), "short");
    EXPECT_EQ(cutGraceNote(""), "");
    // A family emoji (one visible character of several code points) counts once, and is never split.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    std::string many;
    for (int i = 0; i < 120; ++i) many += family;
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += family;
    EXPECT_EQ(cutGraceNote(many), hundred);
    EXPECT_EQ(cutGraceNote(std::string(99, 'x') + family + "yz"), std::string(99, 'x') + family);
    // "e" with a combining accent is one character.
    std::string accents;
    for (int i = 0; i < 101; ++i) accents += "e\u0301";
    EXPECT_EQ(cutGraceNote(accents), accents.substr(0, accents.size() - 3));

    EXPECT_EQ(graceTimeMinutes("30 minutes"), "30");
    EXPECT_EQ(graceTimeMinutes("15"), "15");
    EXPECT_EQ(graceTimeMinutes(""), "");
}

}  // namespace
}  // namespace kavlo::lock

namespace kavlo::lock {
namespace {

TEST(Dashboard, TheAddressIsTheBaseAndTokenAndOnlyItsOriginMayBeVisited) {
    const std::string base = "https://dash.example.com/child-app/dashboard/";
    EXPECT_EQ(dashboardAddress(base, std::string("abc123")), base + "abc123");
    EXPECT_EQ(dashboardAddress(base, std::nullopt), base);
    EXPECT_EQ(dashboardAddress(base, std::string("")), base);
    // A token that would leave the path or add a query is not joined.
    for (const char* bad : {"../../evil", "a/b", "x?y=1", "x#f", "..", "a b", "@evil.com"})
        EXPECT_EQ(dashboardAddress(base, std::string(bad)), base) << bad;

    const std::string dashboard = base + "abc123";
    struct Case {
        const char* address;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://dash.example.com/child-app/dashboard/abc123", true},
        {"https://dash.example.com/other/page?x=1", true},
        {"https://DASH.example.com:443/", true},
        {"https://dash.example.com:8443/", false},
        {"http://dash.example.com/", false},
        {"https://evil.example.com/", false},
        {"https://dash.example.com.evil.com/", false},
        {"https://www.google.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mayNavigate(dashboard, c.address), c.allowed) << c.address;
    // A stand-in on a loopback port: its port is part of the origin.
    EXPECT_TRUE(mayNavigate("http://127.0.0.1:8080/child-app/dashboard/t", "http://127.0.0.1:8080/next"));
    EXPECT_FALSE(mayNavigate("http://127.0.0.1:8080/child-app/dashboard/t", "http://127.0.0.1:8081/next"));
}

}  // namespace
}  // namespace kavlo::lock
