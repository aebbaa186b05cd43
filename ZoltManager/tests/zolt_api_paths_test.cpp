#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZoltManager/Private/API.h"
#include "ZoltManager/Private/Session.h"

namespace zolt {
namespace {

TEST(ZoltApiPaths, OneHundredFifteenUniqueRelativePaths) {
    std::set<std::string_view> paths;
    std::set<std::string_view> constants;
    for (const APIPath& p : kAPIPaths) {
        paths.insert(p.path);
        constants.insert(p.constant);
        ASSERT_FALSE(p.path.empty()) << p.constant;
        EXPECT_NE(p.path.front(), '/') << p.constant;
        EXPECT_NE(p.path.back(), '/') << p.constant;
        for (char c : p.path) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '/') << p.constant << ": " << p.path;
        }
        EXPECT_EQ(p.constant.substr(0, 4), "API.") << p.constant;
    }
    EXPECT_EQ(kAPIPaths.size(), 115u);
    EXPECT_EQ(paths.size(), 115u);
    EXPECT_EQ(constants.size(), 115u);
}

TEST(ZoltApiPaths, SessionListsAreSubsetsOfTheTable) {
    std::set<std::string_view> paths;
    for (const APIPath& p : kAPIPaths) paths.insert(p.path);
    std::set<std::string_view> both;
    for (std::string_view p : Session::SESSION_INDEPENDENT_API) {
        EXPECT_TRUE(paths.count(p)) << p;
        both.insert(p);
    }
    for (std::string_view p : Session::SESSIONLESS_API) {
        EXPECT_TRUE(paths.count(p)) << p;
        both.insert(p);
    }
    // No path in both lists, none twice.
    EXPECT_EQ(both.size(), 11u);
    // A logout follows the session rules like any other call.
    EXPECT_FALSE(Session::isOutsideSession(apiPath("API.Auth.logout")));
    EXPECT_TRUE(Session::isSessionIndependent(apiPath("API.User.resetPassword")));
    EXPECT_TRUE(Session::isSessionless(apiPath("API.ManagedUser.GraceTime.Sessionless.request")));
    EXPECT_FALSE(Session::isSessionless(apiPath("API.ManagedUser.GraceTime.request")));
}

}  // namespace
}  // namespace zolt
