// The applications' Qt-free helpers: blanks, the address pattern, the numeric fields' partial
// texts, initials in any script, and the settings read from the deployment.

#include <gtest/gtest.h>

#include "apps/common/core/AppSettings.h"
#include "apps/common/core/Colours.h"
#include "apps/common/core/Initials.h"
#include "apps/common/core/Validators.h"

using namespace kavlo;
using namespace kavlo::apps;

namespace {

TEST(ValidatorsTest, OnlySpacesAndTabsAreTrimmed) {
    EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
    EXPECT_EQ(trimBlanks("\na\n"), "\na\n");
    EXPECT_EQ(trimBlanks("   "), "");
}

TEST(ValidatorsTest, NumericFieldsAcceptDigitsInTheirRangeWhileTyping) {
    struct Row {
        NumberField field;
        const char* text;
        bool ok;
    };
    const Row rows[] = {
        {NumberField::hours, "", true},
        {NumberField::hours, "5", true},
        {NumberField::hours, "23", true},
        {NumberField::hours, "24", false},
        {NumberField::hours, "0", false},
        {NumberField::hours, "00", false},
        {NumberField::hours, "007", false},
        {NumberField::hours, "1a", false},
        {NumberField::hours, " 5", false},
        {NumberField::minutes, "59", true},
        {NumberField::minutes, "05", true},
        {NumberField::minutes, "60", false},
        {NumberField::minutes, "0", false},
        {NumberField::age, "12", true},
        {NumberField::age, "123", true},
        {NumberField::age, "0", false},
        {NumberField::age, "-1", false},
        // Any Unicode decimal digit counts (Arabic-Indic 1 and 2), other numerals do not.
        {NumberField::hours, "\u0661\u0662", true},
        {NumberField::age, "\u00b2", false},
        {NumberField::age, "99999999999999", true},
    };
    for (const Row& r : rows) EXPECT_EQ(isPartialNumberValid(r.field, r.text), r.ok) << r.text;
}

TEST(InitialsTest, FirstGraphemeOfTheFirstTwoWordsInUpperCase) {
    EXPECT_EQ(initialsOf("ada lovelace"), "AL");
    EXPECT_EQ(initialsOf("  bo  "), "B");
    EXPECT_EQ(initialsOf("\u00e9mile zola king"), "\u00c9Z");
    // A letter with a combining mark stays whole; a script without case keeps its letter.
    EXPECT_EQ(initialsOf("e\u0301lodie"), "E\u0301");
    EXPECT_EQ(initialsOf("\u674e \u5c0f\u9f99"), "\u674e\u5c0f");
    EXPECT_EQ(initialsOf(""), "");
}

TEST(AppSettingsTest, ReadFromTheDeploymentWithTheirDefaults) {
    auto d = AppSettings::fromDeployment(Deployment{});
    EXPECT_EQ(d.controlHost, "localhost");
    EXPECT_EQ(d.controlPort, 60440);
    EXPECT_FALSE(d.hashPlaceholder);
    EXPECT_EQ(d.thumbnailsFolder, "/Library/Kavlo/Thumbnails");
    EXPECT_EQ(d.signUpURL(), "https://www.kavlo.invalid/signup");

    auto s = AppSettings::fromDeployment(Deployment{{"KAVLO_CONTROL_HOST", "127.0.0.1"},
                                                    {"KAVLO_CONTROL_PORT", "61000"},
                                                    {"KAVLO_UI_HASH_PLACEHOLDER", "ABCDEFGHIJ"},
                                                    {"KAVLO_DBUS_ADDRESS", "unix:path=/tmp/b"},
                                                    {"KAVLO_WEBSITE_URL", "https://web.example/"},
                                                    {"KAVLO_ROOT", "/tmp/r"}});
    EXPECT_EQ(s.controlHost, "127.0.0.1");
    EXPECT_EQ(s.controlPort, 61000);
    EXPECT_EQ(s.hashPlaceholder, std::optional<std::string>("ABCDEFGHIJ"));
    EXPECT_EQ(s.busAddress, "unix:path=/tmp/b");
    EXPECT_EQ(s.signUpURL(), "https://web.example/signup");
    EXPECT_EQ(s.thumbnailsFolder, "/tmp/r/Library/Kavlo/Thumbnails");

    // Values that make no sense keep the defaults.
    auto bad =
        AppSettings::fromDeployment(Deployment{{"KAVLO_CONTROL_PORT", "70000"}, {"KAVLO_WEBSITE_URL", "file:///x"}});
    EXPECT_EQ(bad.controlPort, 60440);
    EXPECT_EQ(bad.webBase, "https://www.kavlo.invalid");
    // The shipped apps.env's placeholder is no hash.
    EXPECT_FALSE(
        AppSettings::fromDeployment(Deployment{{"KAVLO_UI_HASH_PLACEHOLDER", "REPLACE-ME-ui-hash"}}).hashPlaceholder);
}

}  // namespace
