#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/value/Json.h"
#include "tests/support/TestEnv.h"

extern char** environ;

using namespace kavlo;

namespace {

namespace fs = std::filesystem;

// Runs `python3 -c script path` with stdout to `dir/py.out`; returns the exit status.
int runPython(const fs::path& dir, const std::string& script, const std::string& path) {
    const std::string outPath = (dir / "py.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {"python3", "-c", script, path};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "python3", &actions, nullptr, cargv.data(), environ) == 0) {
        int ws = 0;
        waitpid(pid, &ws, 0);
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

Value parsed(std::string_view text) {
    auto r = Json::parse(text);
    EXPECT_TRUE(r) << text << ": " << (r.error ? r.error->localizedDescription() : "");
    return r.value;
}

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(Json, KeepsIntegersRealsAndBooleansApart) {
    struct Case {
        const char* text;
        Value expected;
    };
    const Case cases[] = {
        {"1", 1},
        {"1.0", 1.0},
        {"1e0", 1.0},
        {"true", true},
        {"false", false},
        {"0", 0},
        {"-0", 0},
        {"-1", -1},
        {"-0.0", -0.0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        // Past int64: a real, never a wrapped integer.
        {"9223372036854775808", 9223372036854775808.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"null", Value()},
        {"\"1\"", "1"},
        {"\"caf\\u00e9 \\ud83d\\ude42\"", "caf\u00e9 \U0001F642"},
        {"[1, 1.0, true, null]", Array{1, 1.0, true, Value()}},
        {"{\"b\": {\"c\": []}, \"a\": [{}]}", dict({{"a", Array{Dictionary{}}}, {"b", dict({{"c", Array{}}})}})},
        {"{\"k\": 1, \"k\": 2}", dict({{"k", 2}})},
        {" \n\t{ } ", Dictionary{}},
    };
    for (const auto& c : cases) {
        Value v = parsed(c.text);
        EXPECT_TRUE(v == c.expected) << c.text << " gave " << Value::kindName(v.kind());
    }
    // -0.0 == 0.0 as doubles; the sign must survive too.
    EXPECT_TRUE(std::signbit(*parsed("-0.0").asReal()));
}

TEST(Json, SerialisesSoKindsReadBack) {
    Value v;
    v["int"] = 1;
    v["real"] = 1.0;
    v["bool"] = true;
    v["null"] = Value();
    v["neg"] = std::numeric_limits<std::int64_t>::min();
    v["frac"] = 0.1;
    v["big"] = 1e300;
    v["text"] = "quote \" backslash \\ control \x01 tab \t \u00e9";
    v["list"] = Array{Array{}, Dictionary{}, "x"};
    for (bool pretty : {false, true}) {
        const std::string text = Json::serialize(v, pretty);
        auto back = Json::parse(text);
        ASSERT_TRUE(back) << text;
        EXPECT_TRUE(back.value == v) << text;
    }
    EXPECT_EQ(Json::serialize(Value(dict({{"b", 1.0}, {"a", 1}, {"c", true}}))), R"({"a":1,"b":1.0,"c":true})");
}

TEST(Json, WritesValuesJsonHasNoFormFor) {
    EXPECT_EQ(Json::serialize(Value(Data{0, 1, 2, 255})), "\"AAEC/w==\"");
    EXPECT_EQ(Json::serialize(Value(Data{})), "\"\"");
    EXPECT_EQ(Json::serialize(Value(Date{-1.5})), "-1.5");
    EXPECT_EQ(Json::serialize(Value(std::nan(""))), "null");
    EXPECT_EQ(Json::serialize(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(Json, InvalidUtf8NeverThrows) {
    // In a value being written: replaced, and the text stays JSON.
    Value v;
    v["bad\xff key"] = "x\xc3\x28y\xed\xa0\x80";
    std::string text;
    ASSERT_NO_THROW(text = Json::serialize(v));
    auto back = Json::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back.value.stringFor("bad\xef\xbf\xbd key"), "x\xef\xbf\xbd(y\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    // In text being read: refused.
    for (const char* bad : {"\"\xff\"", "\"\xc3\x28\"", "{\"\xed\xa0\x80\": 1}", "[\"\xf4\x90\x80\x80\"]"}) {
        JsonResult r;
        ASSERT_NO_THROW(r = Json::parse(bad));
        EXPECT_FALSE(r) << bad;
    }
}

TEST(Json, RefusesMalformedText) {
    const char* texts[] = {
        "",
        " ",
        "[",
        "]",
        "{",
        "[1,]",
        "{\"a\":}",
        "{\"a\" 1}",
        "{1: 2}",
        "01",
        "1.",
        ".5",
        "+1",
        "NaN",
        "Infinity",
        "tru",
        "nul",
        "'x'",
        "\"unterminated",
        "\"bad \\x escape\"",
        "\"\\ud800\"",
        "[1] [2]",
        "1 2",
        "\"tab\tinside\"",
        "/* c */ 1",
    };
    for (const char* t : texts) {
        JsonResult r;
        ASSERT_NO_THROW(r = Json::parse(t));
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error->domain, kJsonErrorDomain);
        EXPECT_EQ(r.error->code, kJsonReadCorruptError);
        EXPECT_TRUE(r.value.isNull());
    }
    // The description says where and why, never what the text held.
    auto secret = Json::parse("{\"token\": \"s3cr3t-value");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error->localizedDescription().find("s3cr3t"), std::string::npos)
        << secret.error->localizedDescription();
    // A NUL byte inside the view ends nothing: the text is the view, not a C string.
    EXPECT_FALSE(Json::parse(std::string_view("1\0", 2)));
}

TEST(Json, CapsDepthAndSize) {
    // Deep enough to overflow the stack of any recursive parser or destructor.
    for (char open : {'[', '{'}) {
        std::string deep = open == '[' ? nested(100000) : std::string();
        if (open == '{') {
            for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
            deep += "1" + std::string(100000, '}');
        }
        auto r = Json::parse(deep);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error->localizedDescription().find("deeper"), std::string::npos);
    }
    // The limit is exact: maxDepth nested containers are fine, one more is not.
    EXPECT_TRUE(Json::parse(nested(256)));
    EXPECT_FALSE(Json::parse(nested(257)));
    EXPECT_TRUE(Json::parse(nested(3), 1024, 3));
    EXPECT_FALSE(Json::parse(nested(4), 1024, 3));
    EXPECT_TRUE(Json::parse("[1]", 1024, 1));
    EXPECT_FALSE(Json::parse("[1]", 1024, 0));
    EXPECT_TRUE(Json::parse("1", 1024, 0));

    const std::string text = "\"" + std::string(100, 'x') + "\"";
    EXPECT_TRUE(Json::parse(text, text.size()));
    auto big = Json::parse(text, text.size() - 1);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error->localizedDescription().find("larger"), std::string::npos);
}

// Python's json module tells int, float and bool apart, so it checks our kinds independently.
TEST(Json, PythonReadsOurKindsAndWeReadPythons) {
    test::TempRoot root;
    Value v;
    v["int"] = std::numeric_limits<std::int64_t>::min();
    v["real"] = 1.0;
    v["bool"] = false;
    v["null"] = Value();
    v["text"] = "\u00e9\U0001F642\"\\\n";
    v["nested"] = Array{1, Array{2.5, Dictionary{}}};
    const fs::path ours = root.path() / "ours.json";
    std::ofstream(ours) << Json::serialize(v, true);
    const std::string check = R"PY(
import json, sys
v = json.load(open(sys.argv[1], encoding="utf-8"))
ok = (type(v["int"]) is int and v["int"] == -2**63 and type(v["real"]) is float and v["real"] == 1.0
      and v["bool"] is False and v["null"] is None and v["text"] == "\u00e9\U0001F642\"\\\n"
      and v["nested"] == [1, [2.5, {}]] and type(v["nested"][1][0]) is float)
json.dump({"i": 2**63 - 1, "f": 3.0, "t": True, "s": "\u65e5", "big": 2**64, "a": [None, 0.5]},
          sys.stdout, ensure_ascii=True)
sys.exit(0 if ok else 1)
)PY";
    ASSERT_EQ(runPython(root.path(), check, ours.string()), 0);
    Value theirs = parsed(test::readFile(root.path() / "py.out"));
    EXPECT_EQ(theirs, Value(dict({{"i", std::numeric_limits<std::int64_t>::max()},
                                  {"f", 3.0},
                                  {"t", true},
                                  {"s", "\u65e5"},
                                  {"big", 18446744073709551616.0},
                                  {"a", Array{Value(), 0.5}}})));
}
