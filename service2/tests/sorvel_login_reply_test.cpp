// The older "login" reply from the account: each profile's listing ends at its first absent
// value (the level never is), the level is named by the account's filter-level map or
// "Custom", the picture travels as its bytes, and each mapped user gives its UUID and profile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/KavloService/Accounts/KavloUser.h"
#include "service/tests/support/AccountWorld.h"
#include "service2/KavloService/SorvelAccountVariant.h"
#include "service2/KavloService/SorvelEdition.h"

namespace kavlo {
namespace {

KavloProfilePtr profile(const char* id, std::optional<std::string> name, Value age, std::optional<std::string> level,
                        std::optional<std::string> url, std::optional<Data> picture) {
    auto p = std::make_shared<KavloProfile>();
    p->setIdentifier(std::string(id));
    p->setName(std::move(name));
    p->setAge(std::move(age));
    p->setFilteringLevel(std::move(level));
    p->setThumbnailURL(std::move(url));
    p->setThumbnailData(std::move(picture));
    return p;
}

TEST(SorvelLoginReply, ProfilesEndAtTheFirstAbsentValueAndLevelsAreNamedByTheAccountsMap) {
    auto user = std::make_shared<KavloUser>(nullptr, nullptr, nullptr, nullptr, nullptr, test::noLocalAccounts(),
                                            nullptr, SorvelAccountVariant::shared());
    user->setFilterLevelIdToNameMappings(KavloUser::LevelNames{{"5", "strict"}, {"6", "Teen (server)"}});
    const Data picture{0x89, 'P', 'N', 'G'};
    user->setProfiles(KavloUser::ProfileStore{
        {"a", profile("a", "Ann", Value(9), "6", std::string("http://pics.test/a.png"), picture)},
        {"b", profile("b", "Bo", Value(12), "9", std::nullopt, picture)},
        {"c", profile("c", "Cy", Value(7), "Custom", std::string("https://pics.test/c.png"), std::nullopt)},
        {"d", profile("d", "Di", Value(), "5", std::string("https://pics.test/d.png"), picture)},
        {"e", profile("e", std::nullopt, Value(5), "5", std::nullopt, std::nullopt)},
        {"f", profile("f", "Fay", Value(8), std::nullopt, std::nullopt, std::nullopt)},
    });
    user->setKavloProfile(std::string("a"), 1000, std::string("UUID-1000"));

    const Value reply(SorvelEdition::loginReply(*user, "TOKEN"));
    EXPECT_EQ(*reply.find("user")->stringFor("token"), "TOKEN");
    EXPECT_EQ(*reply.find("user")->stringFor("expiry"), "900");
    struct Row {
        const char* what;
        Dictionary listing;
    };
    const std::vector<Row> rows = {
        {"every value, the server's level name and the picture's bytes",
         {{"name", Value("Ann")},
          {"identifier", Value("a")},
          {"age", Value(9)},
          {"filteringlevel", Value("Teen (server)")},
          {"thumbnailurl", Value("http://pics.test/a.png")},
          {"thumbnail", Value(picture)}}},
        {"a level the map lacks; no address, so no picture either",
         {{"name", Value("Bo")}, {"identifier", Value("b")}, {"age", Value(12)}, {"filteringlevel", Value("Custom")}}},
        {"Custom, and an address without a picture",
         {{"name", Value("Cy")},
          {"identifier", Value("c")},
          {"age", Value(7)},
          {"filteringlevel", Value("Custom")},
          {"thumbnailurl", Value("https://pics.test/c.png")}}},
        {"no age ends the listing", {{"name", Value("Di")}, {"identifier", Value("d")}}},
        {"no name: nothing", {}},
        {"no level is Custom",
         {{"name", Value("Fay")}, {"identifier", Value("f")}, {"age", Value(8)}, {"filteringlevel", Value("Custom")}}},
    };
    const Value* profiles = reply.find("profiles");
    ASSERT_TRUE(profiles && profiles->asArray());
    ASSERT_EQ(profiles->asArray()->size(), rows.size());
    // The account lists its profiles by identifier: a to f.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ((*profiles->asArray())[i], Value(rows[i].listing));
    }
    EXPECT_EQ(*reply.find("mapping"),
              Value(Array{Value(Dictionary{{"uuid", Value("UUID-1000")}, {"profileid", Value("a")}})}));
}

}  // namespace
}  // namespace kavlo
