// Parent mode on a manual clock with the real account and store under a temporary root: each
// form against the events that end it or not (the 60 s sync past an end date, sleep, wake, a
// sleep whose signal never came, stop by the console account, a restart of the service with and
// without a reboot in between), the record the applications read, and its duration texts in the
// system time zone (run under several zones).

#include "service/KavloService/Accounts/ParentMode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/ManualClock.h"

namespace kavlo {
namespace {

constexpr std::int64_t kKid = 501;
constexpr std::int64_t kTeen = 502;
constexpr double kHour = 3600;

// 10:00 local time on a plain day, so "today" and "tomorrow" are unambiguous in every zone.
double morning() { return LocalTime::unixFromLocal(2026, 3, 10, 10, 0, 0); }

class MapReports : public KavloUserDelegate {
public:
    void didMapKavloProfile(const KavloProfilePtr&, std::int64_t uid) override { uids.push_back(uid); }
    std::vector<std::int64_t> uids;
};

class ParentModeTest : public ::testing::Test {
public:
    ParentModeTest() {
        sources_ = test::localAccountsUnder(root_, "5f3e2d1c0b0a09080706050403020100");
        test::writeTextFile(sources_.groupFile, "sudo:x:27:\n");
        test::writeTextFile(sources_.passwdFile,
                            "kid:x:501:20::/home/kid:/bin/bash\nteen:x:502:20::/home/teen:/bin/bash\n");
        openAccount();
        for (const char* id : {"child-1", "child-2"}) {
            auto profiles = user_->profiles().value_or(KavloUser::ProfileStore{});
            profiles[id] = test::makeProfile(id, std::string("tok-") + id);
            user_->setProfiles(profiles);
        }
        const auto uuids = user_->macUsers();
        kidUuid_ = uuids.at("501");
        user_->setKavloProfile(std::string("child-1"), kKid, kidUuid_);
        user_->setKavloProfile(std::string("child-2"), kTeen, uuids.at("502"));
        console_->setCurrent(ConsoleUserInfo{"kid", 501});
        openParentMode();
    }
    ~ParentModeTest() override { store_->flush(); }

    void openAccount() {
        store_ = test::openStore(root_, clock_);
        auto device = std::make_shared<KavloDevice>(store_, std::make_shared<FakeDeviceInfo>());
        user_ = std::make_shared<KavloUser>(device, nullptr, nullptr, store_, &reports_,
                                            LocalAccounts::create(sources_), clock_);
    }
    void openParentMode() {
        ParentModeOptions o;
        o.consoleUser = console_;
        o.clock = clock_;
        o.postUpdate = [this] { ++posts_; };
        o.bootId = [this] { return bootId_; };
        o.suspendedSeconds = [this] { return suspended_; };
        parentMode_ = std::make_shared<ParentMode>(user_, store_, o);
    }
    // The service stops and starts again: everything is read back from the store.
    void restart() {
        parentMode_.reset();
        store_->flush();
        user_.reset();
        store_.reset();
        openAccount();
        openParentMode();
    }

    bool start(std::int64_t uid, const std::optional<std::string>& parameter, std::optional<double> endIn,
               const std::optional<std::string>& profile = std::string("child-1"),
               const std::optional<std::string>& duration = std::nullopt) {
        std::optional<AbsoluteTime> end;
        if (endIn) end = clock_->absoluteNow() + *endIn;
        return parentMode_->startParentModeTill(end, parameter, duration, profile, std::to_string(uid),
                                                uid == kKid ? std::optional<std::string>(kidUuid_) : std::nullopt);
    }
    // Runs the periodic sync the way the scheduler does, `seconds` later.
    void syncAfter(double seconds) {
        clock_->advance(seconds);
        parentMode_->sync();
    }
    std::optional<std::string> mappedTo(std::int64_t uid) const {
        auto map = user_->allKavloProfileUIDMapping();
        auto it = map.find(std::to_string(uid));
        return it == map.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    test::TempRoot root_;
    LocalAccountsSources sources_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(morning());
    std::shared_ptr<FakeConsoleUser> console_ = std::make_shared<FakeConsoleUser>();
    MapReports reports_;
    std::shared_ptr<PersistentData> store_;
    std::shared_ptr<KavloUser> user_;
    std::shared_ptr<ParentMode> parentMode_;
    std::string kidUuid_;
    std::string bootId_ = "boot-1";
    double suspended_ = 0;
    int posts_ = 0;
};

TEST_F(ParentModeTest, EachFormEndsOnItsOwnEventsAndOnNoOther) {
    using Step = std::function<void(ParentModeTest&)>;
    const Step syncPastTheEnd = [](ParentModeTest& t) { t.syncAfter(2 * kHour); };
    const Step syncBeforeTheEnd = [](ParentModeTest& t) { t.syncAfter(30 * 60); };
    const Step sleep = [](ParentModeTest& t) { t.parentMode_->willScreenSleep(); };
    const Step wake = [](ParentModeTest& t) { t.parentMode_->didUserSwitchOut(); };
    const Step sleptUnseen = [](ParentModeTest& t) {
        t.suspended_ += 600;
        t.syncAfter(60);
    };
    const Step restartSameBoot = [](ParentModeTest& t) { t.restart(); };
    const Step restartAfterReboot = [](ParentModeTest& t) {
        t.bootId_ += "-next";
        t.restart();
    };
    const Step restartAfterSleep = [](ParentModeTest& t) {
        t.suspended_ += 600;
        t.restart();
    };
    const Step restartPastTheEnd = [](ParentModeTest& t) {
        t.clock_->advance(2 * kHour);
        t.restart();
    };
    const Step teenAtConsole = [](ParentModeTest& t) { t.console_->setCurrent(ConsoleUserInfo{"teen", 502}); };
    const Step nobodyAtConsole = [](ParentModeTest& t) { t.console_->setCurrent(std::nullopt); };
    const Step stop = [](ParentModeTest& t) { t.parentMode_->stopParentMode(); };

    struct Case {
        const char* what;
        std::optional<std::string> parameter;
        std::vector<Step> steps;
        bool ended;
    };
    const std::optional<std::string> timed;
    const Case cases[] = {
        {"timed, before its end", timed, {syncBeforeTheEnd}, false},
        {"timed, past its end", timed, {syncPastTheEnd}, true},
        {"timed, past its end with another account at the console", timed, {teenAtConsole, syncPastTheEnd}, true},
        {"timed, past its end with nobody at the console", timed, {nobodyAtConsole, syncPastTheEnd}, true},
        {"timed, sleep and wake", timed, {sleep, wake, sleptUnseen}, false},
        {"timed, restart before its end", timed, {restartSameBoot, restartAfterReboot, syncBeforeTheEnd}, false},
        {"timed, restart after its end", timed, {restartPastTheEnd}, true},
        {"timed, stop at the console", timed, {stop}, true},
        {"timed, stop from another account", timed, {teenAtConsole, stop}, false},
        {"timed, stop with nobody at the console", timed, {nobodyAtConsole, stop}, false},
        {"sleep, its end date passes", std::string("sleep"), {syncPastTheEnd}, false},
        {"sleep, will sleep", std::string("sleep"), {sleep}, true},
        {"sleep, will sleep with another account at the console", std::string("sleep"), {teenAtConsole, sleep}, true},
        {"sleep, woke", std::string("sleep"), {wake}, false},
        {"sleep, slept without a signal", std::string("sleep"), {sleptUnseen}, true},
        {"sleep, restart", std::string("sleep"), {restartSameBoot}, false},
        {"sleep, restart after a sleep", std::string("sleep"), {restartAfterSleep}, true},
        {"sleep, restart after a reboot", std::string("sleep"), {restartAfterReboot}, true},
        {"shutdown, its end date passes", std::string("shutdown"), {syncPastTheEnd}, false},
        {"shutdown, will sleep", std::string("shutdown"), {sleep}, true},
        {"shutdown, woke", std::string("shutdown"), {wake}, true},
        {"shutdown, restart", std::string("shutdown"), {restartSameBoot, syncBeforeTheEnd}, false},
        {"shutdown, the reboot", std::string("shutdown"), {restartAfterReboot}, true},
        {"shutdown, stop at the console", std::string("shutdown"), {stop}, true},
        {"other parameter, timed by its end date", std::string("later"), {syncPastTheEnd}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case from the same start: the kid mapped, nothing in parent mode.
        console_->setCurrent(ConsoleUserInfo{"kid", 501});
        parentMode_->stopParentMode();
        user_->setKavloProfile(std::string("child-1"), kKid, kidUuid_);
        posts_ = 0;

        ASSERT_TRUE(start(kKid, k.parameter, kHour));
        ASSERT_EQ(mappedTo(kKid), std::nullopt) << "parent mode lifts the filter at once";
        ASSERT_TRUE(user_->allParentModeMapping());
        for (const auto& step : k.steps) step(*this);
        if (k.ended) {
            EXPECT_EQ(mappedTo(kKid), "child-1");
            EXPECT_EQ(user_->uuidForUID(kKid), kidUuid_);
            EXPECT_TRUE(parentMode_->parentModeMapping().empty());
            EXPECT_FALSE(user_->allParentModeMapping()) << "the record outlived parent mode";
        } else {
            EXPECT_EQ(mappedTo(kKid), std::nullopt);
            EXPECT_EQ(parentMode_->parentModeMapping().count(kKid), 1u);
            ASSERT_TRUE(user_->allParentModeMapping()) << "no parent mode reported";
            EXPECT_EQ(*Value(*user_->allParentModeMapping()).stringFor("key"), "501");
            EXPECT_EQ(posts_, 0);
        }
        // The other account was never touched.
        EXPECT_EQ(mappedTo(kTeen), "child-2");
    }
}

TEST_F(ParentModeTest, AnEndAnnouncesOnceAndTheRecordNamesTheMappingThatWasLifted) {
    const double end = LocalTime::unixFromLocal(2026, 3, 10, 21, 30, 0);
    ASSERT_TRUE(parentMode_->startParentModeTill(absoluteFromUnix(end), std::nullopt, std::nullopt,
                                                 std::string("child-1"), std::string("501"), kidUuid_));
    auto record = user_->allParentModeMapping();
    ASSERT_TRUE(record);
    const Value expected(Dictionary{
        {"key", Value("501")},
        {"mapping", Value(Array{Value(Dictionary{{"uuid", Value(kidUuid_)}, {"profileid", Value("child-1")}})})},
        {"durationString", Value("Ends @ 9:30 pm")},
        {"endDate", Value(Date{absoluteFromUnix(end)})}});
    EXPECT_EQ(Value(*record), expected);
    EXPECT_EQ(parentMode_->endDate(), absoluteFromUnix(end));
    EXPECT_FALSE(parentMode_->remapOnSleep());
    EXPECT_EQ(reports_.uids.back(), kKid);

    // The scheduler's period runs from the start; nothing ends before 21:30.
    EXPECT_DOUBLE_EQ(parentMode_->nextSyncInterval(), 60);
    clock_->advance(59);
    EXPECT_DOUBLE_EQ(parentMode_->nextSyncInterval(), 1);
    clock_->setWallTime(end - 1);
    parentMode_->sync();
    EXPECT_EQ(mappedTo(kKid), std::nullopt);
    EXPECT_EQ(posts_, 0);
    clock_->setWallTime(end + 1);
    parentMode_->sync();
    EXPECT_EQ(mappedTo(kKid), "child-1");
    EXPECT_EQ(posts_, 1);
    parentMode_->sync();
    parentMode_->willScreenSleep();
    EXPECT_EQ(posts_, 1) << "announced again with nothing ended";
}

TEST_F(ParentModeTest, SeveralAccountsKeepTheirOwnEndsAndTheRecordFollowsTheLatest) {
    ASSERT_TRUE(start(kKid, std::nullopt, kHour));
    ASSERT_TRUE(start(kTeen, std::string("sleep"), std::nullopt, std::string("child-2"), std::string("System Sleep")));
    EXPECT_TRUE(parentMode_->remapOnSleep());
    auto record = Value(*user_->allParentModeMapping());
    EXPECT_EQ(*record.stringFor("key"), "502");
    EXPECT_EQ(record.find("endDate"), nullptr) << "the kid's end date leaked into the teen's record";
    EXPECT_EQ(*record.stringFor("durationString"), "System Sleep");

    // The kid's hour ends although the teen started last (and sits at the console).
    console_->setCurrent(ConsoleUserInfo{"teen", 502});
    syncAfter(kHour + 60);
    EXPECT_EQ(mappedTo(kKid), "child-1");
    EXPECT_EQ(mappedTo(kTeen), std::nullopt);
    EXPECT_EQ(*Value(*user_->allParentModeMapping()).stringFor("key"), "502");

    // A restart in between: the teen's parent mode and its record come back.
    restart();
    EXPECT_EQ(*Value(*user_->allParentModeMapping()).stringFor("key"), "502");
    parentMode_->willScreenSleep();
    EXPECT_EQ(mappedTo(kTeen), "child-2");
    EXPECT_FALSE(user_->allParentModeMapping());
    EXPECT_FALSE(parentMode_->remapOnSleep());
}

TEST_F(ParentModeTest, ASleepBeforeTheStartDoesNotEndItLater) {
    // The computer slept and woke (its signals came) before parent mode started.
    parentMode_->willScreenSleep();
    suspended_ += 600;
    parentMode_->didUserSwitchOut();
    ASSERT_TRUE(start(kKid, std::string("sleep"), std::nullopt));
    syncAfter(60);
    EXPECT_EQ(mappedTo(kKid), std::nullopt) << "ended by a sleep that came before it";
    restart();
    syncAfter(60);
    EXPECT_EQ(mappedTo(kKid), std::nullopt) << "ended at the restart by a sleep that came before it";
}

TEST_F(ParentModeTest, AnUnmappedAccountIsMappedToTheNamedProfileWhenItEnds) {
    user_->setKavloProfile(std::nullopt, kKid, std::nullopt);
    ASSERT_TRUE(start(kKid, std::string("shutdown"), std::nullopt, std::string("child-2"), std::string("1 hour")));
    EXPECT_EQ(
        Value(*user_->allParentModeMapping()),
        Value(Dictionary{{"key", Value("501")}, {"mapping", Value(Array{})}, {"durationString", Value("1 hour")}}));
    parentMode_->didUserSwitchOut();
    EXPECT_EQ(mappedTo(kKid), "child-2");
}

TEST_F(ParentModeTest, AStartThatCannotEndOrNamesNoUserChangesNothing) {
    const std::optional<std::string> uids[] = {std::nullopt, std::string(""), std::string("kid"), std::string("-501"),
                                               std::string("501x")};
    for (const auto& uid : uids) {
        EXPECT_FALSE(parentMode_->startParentModeTill(clock_->absoluteNow() + kHour, std::nullopt, std::nullopt,
                                                      std::string("child-1"), uid, std::nullopt))
            << uid.value_or("(none)");
    }
    // Timed without an end date would never end.
    EXPECT_FALSE(parentMode_->startParentModeTill(std::nullopt, std::nullopt, std::nullopt, std::string("child-1"),
                                                  std::string("501"), kidUuid_));
    EXPECT_EQ(mappedTo(kKid), "child-1");
    EXPECT_TRUE(parentMode_->parentModeMapping().empty());
    EXPECT_FALSE(user_->allParentModeMapping());
    restart();
    EXPECT_TRUE(parentMode_->parentModeMapping().empty());
    EXPECT_EQ(mappedTo(kKid), "child-1");
}

TEST_F(ParentModeTest, DurationTextsInTheSystemZone) {
    struct Case {
        int day, hour, minute, second;
        const char* expected;
    };
    const Case cases[] = {
        {10, 21, 30, 0, "Ends @ 9:30 pm"},        {10, 12, 0, 0, "Ends @ 12:00 pm"},
        {10, 10, 5, 0, "Ends @ 10:05 am"},        {10, 23, 59, 0, "Ends @ 11:59 pm"},
        {10, 23, 59, 30, "Ends tmrw @ 11:59 pm"}, {11, 7, 5, 0, "Ends tmrw @ 7:05 am"},
        {11, 0, 15, 0, "Ends tmrw @ 12:15 am"},   {13, 8, 0, 0, "Ends tmrw @ 8:00 am"},
    };
    const AbsoluteTime now = absoluteFromUnix(morning());
    for (const auto& k : cases) {
        const AbsoluteTime end = absoluteFromUnix(LocalTime::unixFromLocal(2026, 3, k.day, k.hour, k.minute, k.second));
        EXPECT_EQ(ParentMode::durationStringWithEndDate(end, now), k.expected) << k.expected;
    }
    // Just after midnight a quarter past is today.
    const AbsoluteTime justAfterMidnight = absoluteFromUnix(LocalTime::unixFromLocal(2026, 3, 11, 0, 5, 0));
    const AbsoluteTime quarterPast = absoluteFromUnix(LocalTime::unixFromLocal(2026, 3, 11, 0, 15, 0));
    EXPECT_EQ(ParentMode::durationStringWithEndDate(quarterPast, justAfterMidnight), "Ends @ 12:15 am");

    // The reported text turns from the tomorrow form into the today form after midnight.
    const double tomorrowMorning = LocalTime::unixFromLocal(2026, 3, 11, 7, 5, 0);
    ASSERT_TRUE(parentMode_->startParentModeTill(absoluteFromUnix(tomorrowMorning), std::nullopt, std::nullopt,
                                                 std::string("child-1"), std::string("501"), kidUuid_));
    EXPECT_EQ(*Value(*user_->allParentModeMapping()).stringFor("durationString"), "Ends tmrw @ 7:05 am");
    clock_->setWallTime(LocalTime::unixFromLocal(2026, 3, 11, 0, 1, 0));
    parentMode_->sync();
    EXPECT_EQ(*Value(*user_->allParentModeMapping()).stringFor("durationString"), "Ends @ 7:05 am");
}

}  // namespace
}  // namespace kavlo
