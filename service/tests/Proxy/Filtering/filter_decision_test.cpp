// The filter decision as a table: request facts, account, caches and connectivity in; the route,
// its reason and the page out. No socket, no account object: the account is a plain fake view.

#include "service/KavloService/Proxy/Filtering/FilterDecision.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Proxy/Filtering/ErrorPages.h"

namespace kavlo {
namespace {

constexpr std::int64_t kChild = 1001;
constexpr AbsoluteTime kNow = 800000000;

// The account as values. `exemptNetwork` is the one public address the child's profile exempts.
struct FakeAccount final : AccountView {
    AccountStatus status;
    bool mapped = true;
    std::optional<std::string> exemptNetwork;
    mutable std::vector<std::string> asked;  // which look-ups ran, in order

    AccountStatus accountStatus() const override {
        asked.push_back("status");
        return status;
    }
    std::optional<ProfileFacts> profileFactsForUID(std::int64_t uid) const override {
        asked.push_back("profile");
        if (!mapped || uid != kChild) return std::nullopt;
        return ProfileFacts{std::string("P1"), std::string("token")};
    }
    bool profileExemptsNetwork(std::int64_t uid, const std::optional<std::string>& address) const override {
        asked.push_back("network");
        return mapped && uid == kChild && exemptNetwork && address == exemptNetwork;
    }
    std::vector<ProfileFacts> allProfileFacts() const override { return {}; }
    std::map<std::string, std::string> profileUIDMapping() const override { return {}; }
    std::shared_ptr<KavloDevice> accountDevice() const override { return nullptr; }
};

struct World {
    FilterRequestFacts request{false, kChild, std::string("example.com"), std::string("org.mozilla.firefox")};
    FakeAccount account;
    bool hasAccount = true;
    std::optional<std::string> exemptApp;  // the one identifier the list exempts
    bool hasAppList = true;
    bool cachedRule = false;
    bool hasCache = true;
    FilterConnectivity connectivity{std::string("203.0.113.7"), false};
    std::vector<std::string> cachesAsked;

    FilterDecision decide() {
        FilterCaches caches;
        if (hasAppList) {
            caches.exemptsApp = [this](const std::string& identifier) {
                cachesAsked.push_back("app");
                return exemptApp && identifier == *exemptApp;
            };
        }
        if (hasCache) {
            caches.hasDirectAccessRule = [this] {
                cachesAsked.push_back("rule");
                return cachedRule;
            };
        }
        return decideFilterRoute(request, hasAccount ? &account : nullptr, caches, connectivity, kNow);
    }
};

using Route = FilterDecision::Route;
using Reason = FilterDecision::Reason;

FilterDecision page(Reason reason, std::int32_t code) { return {Route::kErrorPage, reason, code}; }
FilterDecision direct(Reason reason) { return {Route::kDirect, reason, -1}; }
const FilterDecision kFilter{Route::kFilterServer, Reason::kNone, -1};

struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    FilterDecision expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"ForwardedByDefault", [](World&) {}, kFilter},
        {"TunnelBeforeEverything",
         [](World& w) {
             w.request.tunneled = true;
             w.hasAccount = false;
         },
         {Route::kTunnel, Reason::kNone, -1}},
        {"NoAccount", [](World& w) { w.hasAccount = false; },
         page(Reason::kNoAccount, ErrorPages::kFilterRequestFailed)},
        {"CredentialsRejected", [](World& w) { w.account.status.syncErrorCode = 104; },
         page(Reason::kCredentialsRejected, ErrorPages::kAuthenticationFailure)},
        {"SyncFailingFor48Hours",
         [](World& w) {
             w.account.status.syncErrorCode = 110;
             w.account.status.failingSince = kNow - kSyncFailureLimit;
         },
         page(Reason::kSyncFailingTooLong, ErrorPages::kAuthenticationFailure)},
        {"SyncFailingJustUnder48Hours",
         [](World& w) {
             w.account.status.syncErrorCode = 110;
             w.account.status.failingSince = kNow - kSyncFailureLimit + 10;
         },
         kFilter},
        {"OldFailingSinceWithoutAnErrorIsNoFailure", [](World& w) { w.account.status.failingSince = 1; }, kFilter},
        {"RejectedCredentialsBeforeAnInactiveDevice",
         [](World& w) {
             w.account.status.syncErrorCode = 104;
             w.account.status.deviceStatus = kDeviceInactive;
         },
         page(Reason::kCredentialsRejected, ErrorPages::kAuthenticationFailure)},
        {"InactiveDevice", [](World& w) { w.account.status.deviceStatus = kDeviceInactive; },
         page(Reason::kDeviceInactive, ErrorPages::kDeviceDisabled)},
        {"InactiveDeviceBeforeNoProfile",
         [](World& w) {
             w.account.status.deviceStatus = kDeviceInactive;
             w.account.mapped = false;
         },
         page(Reason::kDeviceInactive, ErrorPages::kDeviceDisabled)},
        {"NoChildProfile", [](World& w) { w.account.mapped = false; },
         page(Reason::kNoChildProfile, ErrorPages::kNoChildProfile)},
        {"NoProfileEvenForAnExemptApp",
         [](World& w) {
             w.account.mapped = false;
             w.exemptApp = "org.mozilla.firefox";
         },
         page(Reason::kNoChildProfile, ErrorPages::kNoChildProfile)},
        {"AmbiguousIPv4LiteralBeforeAnyExemption",
         [](World& w) {
             w.request.host = "010.1.2.3";
             w.exemptApp = "org.mozilla.firefox";
         },
         page(Reason::kAmbiguousIPv4Literal, ErrorPages::kFilterRequestFailed)},
        {"ExemptApp", [](World& w) { w.exemptApp = "org.mozilla.firefox"; }, direct(Reason::kExemptApp)},
        {"AnUnnamedProcessHasNoAppToExempt",
         [](World& w) {
             w.request.processName.reset();
             w.exemptApp = "org.mozilla.firefox";
         },
         kFilter},
        {"NoAppListExemptsNothing",
         [](World& w) {
             w.hasAppList = false;
             w.exemptApp = "org.mozilla.firefox";
         },
         kFilter},
        {"ExemptNetwork", [](World& w) { w.account.exemptNetwork = "203.0.113.7"; }, direct(Reason::kExemptNetwork)},
        {"AnotherNetworkIsNotExempt", [](World& w) { w.account.exemptNetwork = "198.51.100.1"; }, kFilter},
        {"CaptivePortal", [](World& w) { w.connectivity.inCaptivePortal = true; }, direct(Reason::kCaptivePortal)},
        {"IntranetLiteral", [](World& w) { w.request.host = "192.168.1.20"; }, direct(Reason::kIntranetAddress)},
        {"PublicLiteralIsFiltered", [](World& w) { w.request.host = "8.8.8.8"; }, kFilter},
        {"NameLikeAnIntranetAddressIsFiltered", [](World& w) { w.request.host = "10.0.0.1.example.com"; }, kFilter},
        {"CachedDirectAccessRule", [](World& w) { w.cachedRule = true; }, direct(Reason::kDirectAccessRule)},
        {"NoCacheHasNoRule",
         [](World& w) {
             w.hasCache = false;
             w.cachedRule = true;
         },
         kFilter},
        {"ExemptAppIsTheReasonWhenEverythingExempts",
         [](World& w) {
             w.exemptApp = "org.mozilla.firefox";
             w.account.exemptNetwork = "203.0.113.7";
             w.connectivity.inCaptivePortal = true;
             w.request.host = "10.1.1.1";
             w.cachedRule = true;
         },
         direct(Reason::kExemptApp)},
    };
    return table;
}

TEST(FilterDecisionTest, EveryRowOfTheDecisionTable) {
    for (const Case& c : cases()) {
        World world;
        c.setUp(world);
        const FilterDecision got = world.decide();
        EXPECT_EQ(got.route, c.expected.route) << c.name;
        EXPECT_EQ(got.reason, c.expected.reason) << c.name << ": " << filterReasonName(got.reason);
        EXPECT_EQ(got.errorPage, c.expected.errorPage) << c.name;
    }
}

// The direct-access rules can cost a pattern match each: a rule earlier in the order that
// decided leaves the later look-ups unasked.
TEST(FilterDecisionTest, LaterLookUpsRunOnlyWhenTheEarlierRulesDidNotDecide) {
    World exempt;
    exempt.exemptApp = "org.mozilla.firefox";
    EXPECT_EQ(exempt.decide(), direct(Reason::kExemptApp));
    EXPECT_EQ(exempt.cachesAsked, std::vector<std::string>{"app"});
    EXPECT_EQ(exempt.account.asked, (std::vector<std::string>{"status", "profile"}));

    World unmapped;
    unmapped.account.mapped = false;
    EXPECT_EQ(unmapped.decide().reason, Reason::kNoChildProfile);
    EXPECT_TRUE(unmapped.cachesAsked.empty());

    World filtered;
    EXPECT_EQ(filtered.decide(), kFilter);
    EXPECT_EQ(filtered.cachesAsked, (std::vector<std::string>{"app", "rule"}));
    EXPECT_EQ(filtered.account.asked, (std::vector<std::string>{"status", "profile", "network"}));
}

}  // namespace
}  // namespace kavlo
