#include <gtest/gtest.h>

#include "platform/base/Value.h"

using namespace kavlo;

TEST(Value, WrongKindCountsAsAbsent) {
    Value v(dict({{"n", 5}, {"s", "x"}, {"b", true}}));
    EXPECT_EQ(v.integerFor("n"), 5);
    EXPECT_EQ(v.stringFor("n"), nullptr);
    ASSERT_NE(v.stringFor("s"), nullptr);
    EXPECT_EQ(*v.stringFor("s"), "x");
    EXPECT_FALSE(v.integerFor("s").has_value());
    EXPECT_EQ(v.boolFor("b"), true);
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(Value(1).find("n"), nullptr);
}

TEST(Value, KindsStayApart) {
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_EQ(Value("a"), Value(std::string("a")));
    EXPECT_TRUE(Value(true).isBool());
    EXPECT_TRUE(Value("x").isString());
}
