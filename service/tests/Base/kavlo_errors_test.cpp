#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/KavloErrors.h"

using namespace kavlo;

// The codes whose reason never varies, with their texts as the applications and logs see them.
TEST(KavloErrors, FixedReasonTable) {
    const std::vector<std::pair<std::int64_t, std::string>> table = {
        {100, "Login Failed"},
        {101, "Missing or invalid credentials"},
        {103, "No response data in connection response"},
        {104, "Username or password incorrect. Please try again."},
        {108, "Too soon since last authentication"},
        {109, "Another authentication is in progress"},
        {112, "Device not registered"},
        {113, "Filter Tokens not available"},
        {121, "No listen ports configured"},
        {203, "TODO"},
        {204, "Command not available"},
        {304, "Returning since a command is already in progress"},
        {306, "Auth Failure"},
        {307, "TokenUpdate Failed"},
        {401, ""},
        {500, "Invalid format from connection"},
        {501, "Invalid response from connection"},
        {600, "Account not migrated to Dravik."},
    };
    for (const auto& [code, text] : table) {
        auto e = KavloErrors::standardError(code);
        ASSERT_TRUE(e.has_value()) << code;
        EXPECT_EQ(e->domain, "KavloError") << code;
        EXPECT_EQ(e->code, code);
        // The description is present, even when it is the empty text (401): an absent one
        // would read as the platform's generic "The operation couldn't be completed." text.
        ASSERT_EQ(e->userInfo.count(kLocalizedDescriptionKey), 1u) << code;
        EXPECT_EQ(e->localizedDescription(), text) << code;
        EXPECT_EQ(e->userInfo.size(), 1u) << code;
        EXPECT_EQ(KavloErrors::userData(*e), nullptr) << code;
    }

    // Codes whose text the raiser picks or fills in have no single standard form.
    for (std::int64_t code : {120, 300, 302, 303, 305, 402, 403, 0, 999, -1}) {
        EXPECT_EQ(KavloErrors::standardError(code), std::nullopt) << code;
        EXPECT_EQ(KavloErrors::standardReason(code), std::nullopt) << code;
    }
}

TEST(KavloErrors, UserInfoByReasonAndUserData) {
    const Value serverData(dict({{"error_code", "117"}}));
    struct Case {
        const char* what;
        std::optional<std::string> reason;
        std::optional<Value> userData;  // nullopt: the two-argument form
        Dictionary expected;
    };
    const std::vector<Case> cases = {
        {"reason only", "No listen ports configured", std::nullopt,
         dict({{kLocalizedDescriptionKey, "No listen ports configured"}})},
        {"no reason", std::nullopt, std::nullopt, {}},
        {"empty reason is kept", "", std::nullopt, dict({{kLocalizedDescriptionKey, ""}})},
        {"reason and data", "Get Filter Tokens Error", serverData,
         dict({{kLocalizedDescriptionKey, "Get Filter Tokens Error"}, {KavloDataKey, serverData}})},
        // The data is what the status reply reads the server's code from: kept without a reason.
        {"data without reason", std::nullopt, serverData, dict({{KavloDataKey, serverData}})},
        {"reason and null data", "Login Error", Value(), dict({{kLocalizedDescriptionKey, "Login Error"}})},
        {"no reason and null data", std::nullopt, Value(), {}},
        {"non-dictionary data", "x", Value("text"), dict({{kLocalizedDescriptionKey, "x"}, {KavloDataKey, "text"}})},
    };
    for (const auto& c : cases) {
        Error e = c.userData ? KavloErrors::errorWithCode(402, c.reason, *c.userData)
                             : KavloErrors::errorWithCode(402, c.reason);
        EXPECT_EQ(e.domain, "KavloError") << c.what;
        EXPECT_EQ(e.code, 402) << c.what;
        EXPECT_EQ(e.userInfo, c.expected) << c.what;
    }
}

// A sync error is kept in the store and read back by the status reply: the server's code in
// the user data must survive that trip with its kind.
TEST(KavloErrors, UserDataSurvivesThePersistedForm) {
    Error e = KavloErrors::errorWithCode(402, "Get Device Info Error", Value(dict({{"error_code", "117"}})));
    const std::string xml = PropertyList::toXML(e.toValue());
    auto parsed = PropertyList::parse(xml);
    ASSERT_FALSE(parsed.error) << parsed.error->localizedDescription();
    auto back = Error::fromValue(parsed.value);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, e);
    const Value* data = KavloErrors::userData(*back);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->stringFor("error_code"), nullptr);
    EXPECT_EQ(*data->stringFor("error_code"), "117");
    EXPECT_EQ(back->localizedDescription(), "Get Device Info Error");
}
