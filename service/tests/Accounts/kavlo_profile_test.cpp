// Child profile records: exempted networks and the exemption test the filtering path asks.

#include "service/KavloService/Accounts/KavloProfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/KavloService/Accounts/ExemptedNetworkAddress.h"

namespace kavlo {
namespace {

TEST(ExemptedNetworkAddressTest, DottedTextReadsAsTheOriginalPatternDoes) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"10.20.30.40", 0x0A141E28u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"0.0.0.0", 0u},
        {" 10. 20.\t30. 40", 0x0A141E28u},  // white space before each number
        {"+10.20.30.40", 0x0A141E28u},      // a sign
        {"10.20.30.40.50", 0x0A141E28u},    // text after the fourth number is ignored
        {"10.20.30.40abc", 0x0A141E28u},
        {"1.2.4.256", 0x01020500u},  // 256 spills into the third byte
        {"0.0.0.-1", 0xFFFFFFFFu},   // a negative field fills every byte
        {"-1.0.0.0", 0xFF000000u},
        {"4294967306.0.0.0", 0x0A000000u},  // beyond 32 bits: the low 32 bits count
        {"10.20.30", std::nullopt},
        {"10.20.30.", std::nullopt},
        {"10 .20.30.40", std::nullopt},  // no white space before a dot
        {"a.b.c.d", std::nullopt},
        {"", std::nullopt},
        {"10..30.40", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExemptedNetworkAddress::parseDotted(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ExemptedNetworkAddressTest, SettersLeaveZeroOnTextThatDoesNotRead) {
    ExemptedNetworkAddress network;
    network.setNetworkAddress("192.168.1.0");
    network.setNetworkMask("255.255.255.0");
    EXPECT_EQ(network.address(), 0xC0A80100);
    EXPECT_EQ(network.mask(), 0xFFFFFF00);
    // A failed read resets the field rather than keeping the old value.
    network.setNetworkAddress("192.168.1");
    network.setNetworkMask(std::nullopt);
    EXPECT_EQ(network.address(), 0);
    EXPECT_EQ(network.mask(), 0);
    EXPECT_FALSE(network.intranetOnly());
}

TEST(ExemptedNetworkAddressTest, IncludesAddress) {
    struct Case {
        const char* address;
        const char* mask;
        std::optional<std::string> candidate;
        bool included;
    };
    const Case cases[] = {
        {"10.0.0.0", "255.0.0.0", "10.20.30.40", true},
        {"10.0.0.0", "255.0.0.0", "10.0.0.0", true},
        {"10.0.0.0", "255.0.0.0", "11.20.30.40", false},
        {"10.0.0.0", "255.0.0.0", "10.20.30", false},
        {"10.0.0.0", "255.0.0.0", std::nullopt, false},
        // Host bits in the stored address: it is not masked first, so nothing matches.
        {"10.0.0.1", "255.0.0.0", "10.0.0.1", false},
        {"10.0.0.1", "255.0.0.0", "10.20.30.40", false},
        {"203.0.113.7", "255.255.255.255", "203.0.113.7", true},
        {"203.0.113.7", "255.255.255.255", "203.0.113.8", false},
        // An unset address or mask never matches, not even 0.0.0.0.
        {"0.0.0.0", "0.0.0.0", "0.0.0.0", false},
        {"10.0.0.0", "garbage", "10.1.1.1", false},
        {"garbage", "255.0.0.0", "0.1.1.1", false},
    };
    for (const auto& c : cases) {
        ExemptedNetworkAddress network;
        network.setNetworkAddress(c.address);
        network.setNetworkMask(c.mask);
        auto candidate = c.candidate ? std::optional<std::string_view>(*c.candidate) : std::nullopt;
        EXPECT_EQ(network.includesAddress(candidate), c.included)
            << c.address << "/" << c.mask << " ? " << c.candidate.value_or("(none)");
    }
}

ExemptedNetworkAddress network(const char* address, const char* mask) {
    ExemptedNetworkAddress n;
    n.setNetworkAddress(address);
    n.setNetworkMask(mask);
    return n;
}

TEST(KavloProfileTest, TheExemptionIsCachedPerAddress) {
    KavloProfile profile;
    profile.setExemptedNetworks({network("192.168.0.0", "255.255.0.0"), network("10.0.0.0", "255.0.0.0")});

    EXPECT_TRUE(profile.shouldExemptNetworkWithAddress("10.1.2.3"));
    EXPECT_EQ(profile.cachedExemptNetwork(), std::optional<std::string>("10.1.2.3"));
    EXPECT_TRUE(profile.cachedExemptStatus());

    // Replacing the networks keeps the answer for the same address...
    profile.setExemptedNetworks({});
    EXPECT_TRUE(profile.shouldExemptNetworkWithAddress("10.1.2.3"));
    // ...until another address is asked about.
    EXPECT_FALSE(profile.shouldExemptNetworkWithAddress("192.168.4.4"));
    EXPECT_FALSE(profile.shouldExemptNetworkWithAddress("10.1.2.3"));

    // Emptying the cache (the profile merge) makes the next answer fresh.
    profile.setExemptedNetworks({network("10.0.0.0", "255.0.0.0")});
    profile.setCachedExemptNetwork(std::nullopt);
    EXPECT_TRUE(profile.shouldExemptNetworkWithAddress("10.1.2.3"));
}

TEST(KavloProfileTest, AMissingAddressIsNeverTheCachedOne) {
    KavloProfile profile;
    profile.setExemptedNetworks({network("10.0.0.0", "255.0.0.0")});
    profile.setCachedExemptStatus(true);  // a stale answer that a missing address must not reuse
    EXPECT_FALSE(profile.shouldExemptNetworkWithAddress(std::nullopt));
    EXPECT_FALSE(profile.cachedExemptNetwork());
    profile.setCachedExemptStatus(true);
    EXPECT_FALSE(profile.shouldExemptNetworkWithAddress(std::nullopt));
}

TEST(KavloProfileTest, ConcurrentCallersSeeTheAddressAndAnswerAsOnePair) {
    // Two addresses with different answers asked from several threads: an answer that belongs to
    // the other address would show a torn cache.
    KavloProfile profile;
    profile.setExemptedNetworks({network("10.0.0.0", "255.0.0.0")});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bool inside = ((i + t) % 2) == 0;
                if (profile.shouldExemptNetworkWithAddress(inside ? "10.9.9.9" : "172.16.0.1") != inside) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(KavloProfileTest, TheSignInInitialiserSetsItsFieldsAndLeavesTheRestEmpty) {
    KavloProfile::DailyScreenTimes blocked{std::make_shared<DailyScreenTime>()};
    KavloProfile profile(
        "child-1", "Ada", Value(9), "f", "https://img/ada.png", "/Library/Kavlo/Thumbnails/child-1.png", "sorvel-7",
        "old-1", "token-1", {network("10.0.0.0", "255.0.0.0")}, blocked, "st-config",
        dict({{"endTime", 600}, {"overrideType", 1}}), dict({{"vacation_mode_status", "1"}}), "https://dash/abc");
    EXPECT_EQ(profile.identifier(), std::optional<std::string>("child-1"));
    EXPECT_EQ(profile.name(), std::optional<std::string>("Ada"));
    EXPECT_EQ(profile.age(), Value(9));
    EXPECT_EQ(profile.gender(), std::optional<std::string>("f"));
    EXPECT_EQ(profile.thumbnailURL(), std::optional<std::string>("https://img/ada.png"));
    EXPECT_EQ(profile.thumbnail(), std::optional<std::string>("/Library/Kavlo/Thumbnails/child-1.png"));
    EXPECT_EQ(profile.sorvelId(), std::optional<std::string>("sorvel-7"));
    EXPECT_EQ(profile.old_identifier(), std::optional<std::string>("old-1"));
    EXPECT_EQ(profile.token(), std::optional<std::string>("token-1"));
    EXPECT_EQ(profile.exemptedNetworks().size(), 1u);
    ASSERT_TRUE(profile.dailyScreenTimes());
    EXPECT_EQ(profile.dailyScreenTimes()->front(), blocked.front());
    EXPECT_EQ(profile.screenTimeConfigIdentifier(), std::optional<std::string>("st-config"));
    EXPECT_EQ(Value(*profile.screenTimeOverrides()), Value(dict({{"endTime", 600}, {"overrideType", 1}})));
    EXPECT_TRUE(profile.vacationMode());
    EXPECT_EQ(profile.dashboardURL(), std::optional<std::string>("https://dash/abc"));

    EXPECT_TRUE(profile.dailyScTimes().empty());
    EXPECT_TRUE(profile.dailySchedulesInformation().empty());
    EXPECT_FALSE(profile.screenTimeOverrideConfigIdentifier());
    EXPECT_FALSE(profile.cachedExemptNetwork());
    EXPECT_FALSE(profile.shouldFetchThumbnail());
    EXPECT_FALSE(profile.cachedExemptStatus());
}

TEST(KavloProfileTest, WeekdayRecordsAreRebuiltFromTheSchedulePlan) {
    KavloProfile profile;
    Array plan;
    for (int d = 1; d <= 7; ++d) {
        Dictionary day = dict({{"weekDay", std::to_string(d)}, {"freetime", "3600"}, {"mode", "daily"}});
        if (d == 2) {
            day["sleep-1"] = dict({{"preset", "1"},
                                   {"name", "Sleep"},
                                   {"whitelist_only", "0"},
                                   {"slots", Array{Value(dict({{"start_time", 2200}, {"end_time", 600}}))}}});
        }
        plan.emplace_back(std::move(day));
    }
    profile.setDailySchedulesInformation(plan);
    profile.rebuildDailyScTimes(1.72e9);
    auto week = profile.dailyScTimes();
    ASSERT_EQ(week.size(), 7u);
    // Only Monday (position 1) has a schedule; the rest are all free time.
    auto countOf = [](const Data& table, std::uint8_t letter) {
        return std::count(table.begin(), table.end(), letter);
    };
    EXPECT_EQ(countOf(week[1]->minOfDay(), 's'), 8 * 60);
    for (std::size_t i : {0u, 2u, 3u, 4u, 5u, 6u}) EXPECT_EQ(countOf(week[i]->minOfDay(), 'f'), 1440) << i;
}

}  // namespace
}  // namespace kavlo
