#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/TextForm.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;

namespace {

std::string printfF(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Makes the process locale one whose decimal separator is a comma: de_DE built from the
// system's locale sources into a private folder when it is not installed. False when neither
// works (the checks then run under the C locale only).
bool useCommaLocale(const test::TempRoot& root) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
        if (std::setlocale(LC_ALL, name)) return true;
    }
    const std::string localedef = test::findProgram("localedef");
    if (localedef.empty()) return false;
    const std::string dir = (root.path() / "locales").string();
    auto r = test::ChildProcess::run({"mkdir", "-p", dir});
    if (!r.succeeded()) return false;
    r = test::ChildProcess::run({localedef, "-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8"});
    // localedef exits 1 on mere warnings; the locale is usable when setlocale takes it.
    ::setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(TextForm, FormatFUsesAPointWhateverTheProcessLocale) {
    test::TempRoot root;
    const bool comma = useCommaLocale(root);
    if (comma) {
        ASSERT_EQ(printfF(1.5), "1,500000") << "the comma locale is in force";
    } else {
        std::printf("no de_DE locale available; checking under the C locale only\n");
    }
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1.5, "1.500000"},
        {0.0, "0.000000"},
        {-2.25, "-2.250000"},
        {1.0 / 3.0, "0.333333"},
        {0.0000004, "0.000000"},
        {0.0000005, "0.000000"},  // 5e-7 is stored a hair below one half of the last place
        {0.0000015, "0.000002"},
        {1234567.125, "1234567.125000"},
        {1e20, "100000000000000000000.000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatF(c.value), c.text) << c.value;
    EXPECT_EQ(formatF(-std::numeric_limits<double>::max()).size(), 317u) << "the widest value fits";
    // The thread's own locale is back afterwards.
    if (comma) {
        EXPECT_EQ(printfF(1.5), "1,500000");
    }
    // A real inside the "%@" text is locale-free too.
    EXPECT_EQ(describe(Value(1.5)), "1.5");
}

TEST(TextForm, DescribeGivesTheTextOfEachKind) {
    struct Case {
        std::optional<Value> value;  // nullopt: an absent member
        std::string text;
        const char* why;
    };
    const std::vector<Case> cases = {
        {Value("plain text"), "plain text", "a string unchanged, no quotes at top level"},
        {Value(""), "", "the empty string"},
        {Value("a \"q\" \\ ; = {"), "a \"q\" \\ ; = {", "no escaping at top level"},
        {Value(42), "42", "an integer in decimal"},
        {Value(-7), "-7", "a negative integer"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", "the smallest integer"},
        {Value(3.0), "3", "an integral real without \".0\""},
        {Value(100.0), "100", "an integral real with zeros"},
        {Value(-4.0), "-4", "a negative integral real"},
        {Value(1.5), "1.5", "a real in its shortest form"},
        {Value(0.1), "0.1", "no binary noise"},
        {Value(-0.25), "-0.25", "a negative real"},
        {Value(true), "1", "true"},
        {Value(false), "0", "false"},
        {Value(), "<null>", "null"},
        {std::nullopt, "(null)", "absent"},
        {Value(Data{0x00, 0x01, 0xab, 0xff, 0x10}), "<0001abff 10>", "data in lower-case hex groups of four bytes"},
    };
    for (const auto& c : cases) {
        const std::string got = c.value ? describe(*c.value) : describe(static_cast<const Value*>(nullptr));
        EXPECT_EQ(got, c.text) << c.why;
        if (c.value) {
            EXPECT_EQ(describe(&*c.value), c.text) << c.why << " (through a pointer)";
        }
    }
}

}  // namespace
