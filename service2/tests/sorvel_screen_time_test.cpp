// The older screen-time evaluation: tables and overrides to the lock and its length.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service2/KavloService/SorvelScreenTime.h"

namespace kavlo {
namespace {

constexpr double kNow = 800000000;  // seconds since 2001

// Seven allowed days, then minutes [from, to) of `day` (1 Sunday) blocked.
std::vector<Data> week(int day = 0, int from = 0, int to = 0) {
    std::vector<Data> tables(7, Data(1440, 1));
    if (day > 0)
        for (int i = from; i < to; ++i) tables[static_cast<std::size_t>(day - 1)][static_cast<std::size_t>(i)] = 0;
    return tables;
}

Dictionary overrideOf(const std::string& type, double secondsLeft) {
    return Dictionary{{"OverrideType", Value(type)}, {"RemovalDate", Value(Date{kNow + secondsLeft})}};
}

TEST(SorvelScreenTime, EvaluationTable) {
    struct Case {
        const char* what;
        std::vector<Data> tables;
        std::optional<Dictionary> overrides;
        int weekday;
        int minute;
        SorvelScreenTime::Evaluation expected;
    };
    const int wednesday = 4;
    const std::vector<Case> cases = {
        {"blocked to the end of the day",
         week(wednesday, 23 * 60, 1440),
         std::nullopt,
         wednesday,
         23 * 60 + 30,
         {true, 1800.0}},
        {"blocked until an allowed minute", week(wednesday, 600, 630), std::nullopt, wednesday, 610, {true, 1200.0}},
        {"an allowed minute", week(wednesday, 23 * 60, 1440), std::nullopt, wednesday, 600, {false, 0.0}},
        {"a block override runs on into a blocked period",
         week(wednesday, 605, 610),
         overrideOf("block", 300.5),
         wednesday,
         600,
         {true, 600.0}},
        {"a block override with allowed minutes after it",
         week(),
         overrideOf("block", 300.5),
         wednesday,
         600,
         {true, 300.5}},
        {"dinnertime locks", week(), overrideOf("dinnertime", 120), wednesday, 600, {true, 120.0}},
        {"another override type allows whatever the table says",
         week(wednesday, 0, 1440),
         overrideOf("free", 900),
         wednesday,
         600,
         {false, 900.0}},
        {"a passed override is ignored",
         week(wednesday, 0, 1440),
         overrideOf("free", -5),
         wednesday,
         600,
         {true, 50400.0}},
        {"a block override past midnight is cut to it",
         week(),
         overrideOf("block", 7200),
         wednesday,
         1430,
         {true, 600.0}},
        {"fewer than seven tables: no table lock",
         std::vector<Data>(3, Data(1440, 0)),
         std::nullopt,
         wednesday,
         600,
         {false, std::nullopt}},
        {"a short table: no table lock, an override lock stays",
         std::vector<Data>(7, Data(10, 0)),
         overrideOf("block", 60),
         wednesday,
         600,
         {true, 60.0}},
        {"no tables", {}, std::nullopt, wednesday, 600, {false, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = SorvelScreenTime::evaluate(c.tables, c.overrides, c.weekday, c.minute, kNow);
        EXPECT_EQ(result.lock, c.expected.lock);
        EXPECT_EQ(result.length, c.expected.length);
    }
}

}  // namespace
}  // namespace kavlo
