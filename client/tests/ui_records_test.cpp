// The launch arguments, the password hash and the readers of the status reply's values.

#include <gtest/gtest.h>

#include <sstream>

#include "client/KavloAdditions.h"
#include "client/LoginArguments.h"
#include "client/UIInterface.h"
#include "client/UIReplyValues.h"

using namespace kavlo;
using namespace kavlo::ui;

namespace {

TEST(ParseArguments, TheTableOfCommandLines) {
    using Args = std::vector<std::string>;
    using Opt = std::optional<std::string>;
    struct Case {
        const char* what;
        Args argv;
        Opt email, password;
        Args rest;
        bool refused = false;        // a hash given on the command line
        const char* stdinText = "";  // what "-p -" reads
    };
    const Case cases[] = {
        {"only the program path", {"/opt/kavlo/control"}, {}, {}, {}},
        {"nothing at all", {}, {}, {}, {}},
        {"e-mail, hash on standard input and two pairs",
         {"prog", "-u", "a@b.c", "-p", "-", "U1", "P1", "U2", "P2"},
         "a@b.c",
         "5F4D",
         {"U1", "P1", "U2", "P2"},
         false,
         "5F4D\n"},
        {"the hash line may end in CR LF", {"prog", "-p", "-"}, {}, "5F4D", {}, false, "5F4D\r\nmore\n"},
        {"empty standard input gives no hash", {"prog", "-p", "-"}, {}, {}, {}, false, ""},
        {"standard input is read once", {"prog", "-p", "-", "-p", "-"}, {}, "H1", {}, false, "H1\nH2\n"},
        {"a hash on the command line is refused",
         {"prog", "-u", "a@b.c", "-p", "5F4D", "U1", "P1"},
         "a@b.c",
         {},
         {"U1", "P1"},
         true,
         "5F4D\n"},
        {"a refused hash also drops one read before", {"prog", "-p", "-", "-p", "H2"}, {}, {}, {}, true, "H1\n"},
        {"-u last sets nothing", {"prog", "U1", "-u"}, {}, {}, {"U1"}},
        {"-p last sets nothing", {"prog", "U1", "-p"}, {}, {}, {"U1"}},
        {"the value after -u is taken whatever it is", {"prog", "-u", "-p", "X"}, "-p", {}, {"X"}},
        {"a later -u overwrites", {"prog", "-u", "E1", "-u", "E2"}, "E2", {}, {}},
        {"an unpaired argument is kept", {"prog", "U1", "P1", "U2"}, {}, {}, {"U1", "P1", "U2"}},
        {"platform options land in the list",
         {"prog", "-psn_0_12345", "-NSDocumentRevisionsDebugMode", "YES", "-u", "e"},
         "e",
         {},
         {"-psn_0_12345", "-NSDocumentRevisionsDebugMode", "YES"}},
        {"empty value", {"prog", "-u", ""}, "", {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::istringstream input(k.stdinText);
        const LoginArguments a = parseArguments(k.argv, &input);
        EXPECT_EQ(a.userEmail, k.email);
        EXPECT_EQ(a.userPassword, k.password);
        EXPECT_EQ(a.userMappingArray, k.rest);
        EXPECT_EQ(a.passwordOnCommandLine, k.refused);
    }
    // Without a stream "-p -" gives no hash.
    EXPECT_EQ(parseArguments({"prog", "-p", "-"}).userPassword, std::nullopt);
}

TEST(ParseArguments, ReadsThisProcessesCommandLine) {
    // The test runner's own argument list: whatever it is, the program path is skipped.
    const LoginArguments a = parseArguments();
    EXPECT_FALSE(a.userEmail);
    for (const auto& arg : a.userMappingArray) EXPECT_EQ(arg.find("ui_records_test"), std::string::npos) << arg;
}

TEST(MD5String, RFC1321VectorsInUpperCaseAndCutAtTheFirstZero) {
    struct Case {
        std::string_view text;
        std::optional<std::string> hex;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", std::nullopt},
        {"\0abc"sv, std::nullopt},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
        {"abc\0def"sv, "900150983CD24FB0D6963F7D28E17F72"},
        {"p\xC3\xA4ss", "9CB017269B4D82E205AB28E304372EA6"},  // UTF-8 bytes as they are (Python's hashlib agrees)
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.text));
        EXPECT_EQ(MD5String(k.text), k.hex);
    }
}

TEST(ReplyValues, DecimalIntegersAndSwitchesAsTheServiceWritesThem) {
    struct IntCase {
        Value value;
        std::optional<std::int64_t> expected;
    };
    const IntCase ints[] = {
        {Value("201"), 201},
        {Value(" -1 "), -1},
        {Value("+7"), 7},
        {Value(std::int64_t{12}), 12},
        {Value("12x"), std::nullopt},
        {Value(""), std::nullopt},
        {Value("0x10"), std::nullopt},
        {Value("99999999999999999999"), std::nullopt},
        {Value(1.5), std::nullopt},
        {Value(Dictionary{}), std::nullopt},
    };
    for (const auto& k : ints) EXPECT_EQ(decimalInteger(&k.value), k.expected) << Value::kindName(k.value.kind());
    EXPECT_EQ(decimalInteger(nullptr), std::nullopt);

    struct BoolCase {
        Value value;
        bool expected;
    };
    const BoolCase bools[] = {
        {Value("1"), true},   {Value("0"), false},    {Value("YES"), true}, {Value("true"), true},
        {Value("no"), false}, {Value(""), false},     {Value(true), true},  {Value(std::int64_t{0}), false},
        {Value("007"), true}, {Value(Array{}), false}};
    for (const auto& k : bools) EXPECT_EQ(boolValue(&k.value), k.expected);
}

TEST(StatusReply, EveryFieldFromItsPartAndNoneWithoutIt) {
    const Dictionary reply{
        {"filter", Value(Dictionary{{"filtering", Value("1")},
                                    {"profile", Value("Robin")},
                                    {"networkexempted", Value("0")},
                                    {"userpermissionrequired", Value("0")},
                                    {"loginprogress", Value(std::int64_t{40})},
                                    {"lastsyncerrorcode", Value(std::int64_t{112})}})},
        {"service", Value(Dictionary{{"version", Value("1.0.0")}})},
        {"driver", Value(Dictionary{{"version", Value("2.0")}})},
        {"sync", Value(Dictionary{{"synctime", Value("788918400.000000")},
                                  {"code", Value("112")},
                                  {"syncInProgress", Value("-1")},
                                  {"message", Value("Device not registered")}})},
        {"settings", Value(Dictionary{{"notifierEnabled", Value("1")},
                                      {"checkUpdatesEnabled", Value("0")},
                                      {"downloadUpdatesEnabled", Value("1")},
                                      {"sendDiagnosticsEnabled", Value("0")},
                                      {"stagingServerEnabled", Value("1")}})},
        {"update", Value(Dictionary{{"anything", Value("x")}})},
    };
    auto s = UIInterface::readStatusReply(reply);
    EXPECT_TRUE(s->filteringEnabled);
    EXPECT_EQ(s->filteringProfileInUse, "Robin");
    EXPECT_FALSE(s->networkExempted);
    EXPECT_TRUE(s->userpermissionrequired);  // the key is there, whatever its value
    EXPECT_FALSE(s->hotspot);
    EXPECT_EQ(s->loginProgress, Value(std::int64_t{40}));
    EXPECT_EQ(s->lastSyncErrorCode, Value(std::int64_t{112}));
    EXPECT_EQ(s->serviceVersion, "1.0.0");
    EXPECT_EQ(s->driverVersion, "2.0");
    EXPECT_EQ(s->syncTime, "788918400.000000");
    EXPECT_EQ(s->syncStatusCode, 112);
    EXPECT_EQ(s->syncInProgress, -1);
    EXPECT_EQ(s->syncStatusMessage, "Device not registered");
    EXPECT_TRUE(s->notifierEnabled);
    EXPECT_FALSE(s->checkUpdatesEnabled);
    EXPECT_TRUE(s->downloadUpdatesEnabled);
    EXPECT_FALSE(s->sendDiagnosticsEnabled);
    EXPECT_TRUE(s->stagingServerEnabled);
    // The whole reply travels with the fields, for the screens that read the "update" part.
    EXPECT_EQ(s->reply, reply);

    // Without "filter" every filter field stays false or none; parts of another kind count as absent.
    Dictionary without = reply;
    without.erase("filter");
    without["sync"] = Value("not a dictionary");
    auto n = UIInterface::readStatusReply(without);
    EXPECT_FALSE(n->filteringEnabled);
    EXPECT_FALSE(n->filteringProfileInUse);
    EXPECT_FALSE(n->networkExempted);
    EXPECT_FALSE(n->userpermissionrequired);
    EXPECT_FALSE(n->loginProgress);
    EXPECT_FALSE(n->lastSyncErrorCode);
    EXPECT_EQ(n->syncStatusCode, 0);
    EXPECT_FALSE(n->syncTime);
    EXPECT_TRUE(n->notifierEnabled);
}

TEST(MappingParameters, OnlyEntriesWithAProfileIdentifierAndAUserId) {
    auto profile = [](std::string id) {
        auto p = std::make_shared<KavloProfile>();
        p->identifier = std::move(id);
        return p;
    };
    auto entry = [](KavloProfilePtr p, std::optional<std::string> uid) {
        auto e = std::make_shared<KavloProfileUID>();
        e->kavloProfile = std::move(p);
        e->uid = std::move(uid);
        return e;
    };
    const KavloMapping mapping{
        {"UUID-A", entry(profile("child-1"), "1000")},
        {"UUID-B", entry(profile(""), "1001")},               // a profile without identifier
        {"UUID-C", entry(profile("child-2"), std::nullopt)},  // the user id never filled in
        {"UUID-D", entry(nullptr, "1003")},
        {"UUID-E", nullptr},
        {"UUID-F", entry(profile("child-2"), "1005")},
    };
    EXPECT_EQ(
        UIInterface::mappingParameters(mapping),
        (Array{Value(Dictionary{{"uuid", Value("UUID-A")}, {"profileid", Value("child-1")}, {"uid", Value("1000")}}),
               Value(Dictionary{{"uuid", Value("UUID-F")}, {"profileid", Value("child-2")}, {"uid", Value("1005")}})}));
    EXPECT_EQ(UIInterface::mappingParameters({{"UUID-B", entry(profile(""), "1001")}}), Array{});
}

}  // namespace
