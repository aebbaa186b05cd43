#include <gtest/gtest.h>

#include "KavloWebServices/DataTypes/WSApi.h"
#include "KavloWebServices/DataTypes/WSClient.h"
#include "KavloWebServices/DataTypes/WSSession.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/Private/WSDataFormatFactory.h"
#include "KavloWebServices/Private/XMLAdditions.h"
#include "KavloWebServices/Private/XMLDataFormatter.h"
#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSDataType.h"
#include "platform/crypto/Crypto.h"
#include "tests/support/TestEnv.h"

using namespace kws;
using kavlo::dict;

namespace {

constexpr const char* kClientKey = "client-key-1";
constexpr const char* kPlaceholder = "PHK8char";

std::string hmac(const std::string& key, const std::string& message) {
    return kavlo::crypto::hexEncode(kavlo::crypto::hmacSha256(key, message), kavlo::crypto::HexCase::Lower);
}

class XMLDataFormatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSDataType::setDefinitionsFolder((kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs").string());
    }

    // A formatter for an API with this input layout (and validation texts).
    std::unique_ptr<XMLDataFormatter> writer(const std::string& api, kavlo::Dictionary layout,
                                             const std::string& required = "", const std::string& optional = "",
                                             const std::string& mapping = "") {
        kavlo::Dictionary d = dict({{"api", api},
                                    {"input", dict({{"APIDef", std::move(layout)},
                                                    {"required", required},
                                                    {"optional", optional},
                                                    {"mapping", mapping}})}});
        auto f = std::make_unique<XMLDataFormatter>(0, std::string(kClientKey));
        f->setApiDefinition(std::make_shared<WebServiceIODef>(&d));
        WSFormatSettings s;
        s.placeholderKey = kPlaceholder;
        f->setSettings(s);
        return f;
    }

    std::unique_ptr<XMLDataFormatter> reader(kavlo::Dictionary layout, const std::string& mapping = "",
                                             std::size_t maxBytes = 1 << 20) {
        kavlo::Dictionary d =
            dict({{"api", "user/list"}, {"output", dict({{"APIDef", std::move(layout)}, {"mapping", mapping}})}});
        auto f = std::make_unique<XMLDataFormatter>(0, std::nullopt);
        f->setApiDefinition(std::make_shared<WebServiceIODef>(&d));
        WSFormatSettings s;
        s.maxAnswerBytes = maxBytes;
        f->setSettings(s);
        return f;
    }

    static kavlo::Dictionary answerLayout() {
        return dict({{"Status", "WSStatus"},
                     {"Session", "WSSession"},
                     {"Users", kavlo::Array{kavlo::Value(dict({{"User", "WSUser"}}))}},
                     {"count", "NSNumber"},
                     {"flag", "NSNumber"},
                     {"label", "NSString"},
                     {"blob", "NSData"},
                     {"skipped", kavlo::Dictionary{}}});
    }

    // The inner text of a written request: the document after its declaration.
    static std::string innerOf(const std::string& envelope) {
        std::size_t start = std::string("<qorRequest><String>").size();
        return envelope.substr(start, envelope.find("</String><Checksum>") - start);
    }
};

TEST_F(XMLDataFormatterTest, LoginEnvelopeIsByteExactAndSignedWithThePlaceholder) {
    auto user = std::make_shared<WSUser>();
    user->setEmail("p@example.com");
    user->setCurrentPassword("5F4DCC3B5AA765D61D8327DEB882CF99");
    auto client = std::make_shared<WSClient>();
    client->setClientId("B7C19F0A3D86E");
    client->setVersion("1.0");
    auto api = std::make_shared<WSApi>();
    api->setVersion("1.0");
    api->setApp_version("2.1");
    auto f = writer("login", dict({{"User", "WSUser"}, {"Client", "WSClient"}, {"Api", "WSApi"}}),
                    "Request~User Request~Client Request~Api");
    ASSERT_TRUE(f->formatData({{"User", user}, {"Client", client}, {"Api", api}, {"Undeclared", "dropped"}}));

    const std::string inner =
        "\n<Request><Api><app_version>2.1</app_version><version>1.0</version></Api>"
        "<Client><clientId>B7C19F0A3D86E</clientId><version>1.0</version></Client>"
        "<User><currentPassword>5F4DCC3B5AA765D61D8327DEB882CF99</currentPassword><email>p@example.com</email></User>"
        "</Request>\n";
    EXPECT_EQ(f->documentText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + inner);
    const std::string expected = "<qorRequest><String>" + inner + "</String><Checksum>" +
                                 hmac(kPlaceholder, kPlaceholder + inner + kClientKey) + "</Checksum></qorRequest>";
    EXPECT_EQ(f->serialize(), expected);
}

TEST_F(XMLDataFormatterTest, SessionGoesFirstSoItsTokenSigns) {
    auto other = std::make_shared<WSSession>();
    other->setToken("not-the-session");
    auto session = std::make_shared<WSSession>();
    session->setToken("tok&en");
    // "Alpha" sorts before "Session" and holds a token of its own.
    auto f = writer("organization", dict({{"Alpha", "WSSession"}, {"Session", "WSSession"}}));
    ASSERT_TRUE(f->formatData({{"Alpha", other}, {"Session", session}}));
    std::optional<std::string> envelope = f->serialize();
    ASSERT_TRUE(envelope);
    std::string inner = innerOf(*envelope);
    EXPECT_EQ(inner.rfind("\n<Request><Session><token>tok&amp;en</token></Session><Alpha>", 0), 0u) << inner;
    // The key is the token as the document holds it.
    std::string key = "tok&amp;en";
    EXPECT_NE(envelope->find("<Checksum>" + hmac(key, key + inner + kClientKey) + "</Checksum>"), std::string::npos);
}

TEST_F(XMLDataFormatterTest, TextIsEscapedOnceAndUnsafeCharactersReplaced) {
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        {"a<b & \"c\" 'd' >", "a&lt;b &amp; \"c\" 'd' &gt;"},
        {"&lt;", "&amp;lt;"},
        {"\xF0\x9F\x98\x80 caf\xC3\xA9", "\xF0\x9F\x98\x80 caf\xC3\xA9"},
        {"line\r\nnext", "line&#13;\nnext"},
        {std::string("nul\x01", 4) + "\xFF", "nul\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto f = writer("device/update", dict({{"label", "NSString"}}));
        ASSERT_TRUE(f->formatData({{"label", c.value}}));
        EXPECT_EQ(f->documentText(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request><label>" + c.written + "</label></Request>\n")
            << c.value;
    }
}

TEST_F(XMLDataFormatterTest, ListsAreMarkedAndHoldOneElementPerItem) {
    auto a = std::make_shared<WSUser>();
    a->setEmail("a@x");
    auto b = std::make_shared<WSUser>();
    b->setEmail("b@x");
    auto f = writer("user/list", dict({{"Users", kavlo::Array{kavlo::Value(dict({{"User", "WSUser"}}))}}}));
    ASSERT_TRUE(
        f->formatData({{"Users", WSObjectArray{WSObjectDictionary{{"User", a}}, WSObject(b) /* not a dictionary */,
                                               WSObjectDictionary{{"User", b}}}}}));
    EXPECT_EQ(
        f->documentText(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request><Users type=\"array\"><User><email>a@x</email></User>"
        "<User><email>b@x</email></User></Users></Request>\n");
}

TEST_F(XMLDataFormatterTest, MissingElementsFailOnlyWhenRequired) {
    struct Case {
        std::string required;
        std::string optional;
        WSObjectDictionary input;
        std::optional<std::string> error;  // none: written
    } cases[] = {
        {"Request~Device",
         "",
         {{"Device", WSObject::null()}},
         "Validation Error, data not given in the request : Request - Device"},
        {"Request~Device", "", {}, "Validation Error, data not given in the request : Request - Device"},
        {"Request~Device", "Request~Device", {}, std::nullopt},
        {"", "", {}, std::nullopt},
        {"User~email",
         "",
         {{"User", std::make_shared<WSUser>()}},
         "Validation Error, data not given in the request : User - email"},
        {"Request~Devices", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = writer("device", dict({{"Device", "NSString"}, {"User", "WSUser"}}), c.required, c.optional);
        bool ok = f->formatData(c.input);
        EXPECT_EQ(ok, !c.error) << c.required;
        if (c.error) {
            ASSERT_TRUE(f->error()) << c.required;
            EXPECT_EQ(f->error()->domain, KavloWebServiceErrorDomain);
            EXPECT_EQ(f->error()->code, 2);
            EXPECT_EQ(f->error()->localizedDescription(), *c.error);
            EXPECT_FALSE(f->serialize());
        } else {
            EXPECT_TRUE(f->serialize());
        }
    }
}

TEST_F(XMLDataFormatterTest, NumbersAreTypedOnlyForBackgroundApis) {
    struct Case {
        WSObject value;
        std::string text;
        std::string backgroundType;  // "" when none
    } cases[] = {
        {WSObject(5), "5", "integer"},    {WSObject(-7L), "-7", ""}, {WSObject(1.5f), "1.5", "float"},
        {WSObject(0.1), "0.1", "double"}, {WSObject(true), "1", ""}, {WSObject(false), "0", ""},
    };
    for (const auto& c : cases) {
        for (const std::string api : {"screen_time/usage/update", "device/update"}) {
            auto f = writer(api, dict({{"n", "NSNumber"}}));
            ASSERT_TRUE(f->formatData({{"n", c.value}}));
            std::string attr =
                api == "device/update" || c.backgroundType.empty() ? "" : " type=\"" + c.backgroundType + "\"";
            EXPECT_EQ(f->documentText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request><n" + attr + ">" +
                                             c.text + "</n></Request>\n")
                << api << " " << c.text;
        }
    }
}

TEST_F(XMLDataFormatterTest, KindsWithoutTextAreWrittenEmptyAndBytesAsBase64) {
    auto f = writer("device/update", dict({{"blob", "NSData"}, {"box", kavlo::Dictionary{}}, {"label", "NSString"}}));
    ASSERT_TRUE(f->formatData(
        {{"blob", kavlo::Data{0, 1, 2, 250, 255}}, {"box", "ignored"}, {"label", std::make_shared<WSUser>()}}));
    EXPECT_EQ(f->documentText(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request><blob>AAEC+v8=</blob><box/><label/></Request>\n");

    auto r = reader(answerLayout());
    ASSERT_TRUE(r->deformatData("<r><blob>AAEC+v8=</blob></r>"));
    EXPECT_EQ(r->outputData().at("blob"), WSObject(kavlo::Data{0, 1, 2, 250, 255}));
}

TEST_F(XMLDataFormatterTest, InputMappingRenamesElements) {
    auto f = writer("device/update", dict({{"name", "NSString"}, {"username", "NSString"}}), "", "",
                    "username:user_name;name:full_name");
    ASSERT_TRUE(f->formatData({{"name", "Pat"}, {"username", "pat1"}}));
    EXPECT_EQ(f->documentText(),
              "<?xml version=\"1.0\" "
              "encoding=\"UTF-8\"?>\n<Request><full_name>Pat</full_name><user_name>pat1</user_name></Request>\n");
}

// ---- reading -------------------------------------------------------------------------------------

// The answer's elements as the server sends them: inside "String" as elements or as their text.
std::string asElements(const std::string& elements) {
    return "<qorResponse><String>" + elements + "</String><Checksum>00</Checksum></qorResponse>";
}
std::string asText(const std::string& elements) {
    return "<qorResponse><String>" + XMLAdditions::stringByEscapingXML(elements) +
           "</String><Checksum>00</Checksum></qorResponse>";
}
std::string bare(const std::string& elements) { return "<qorResponse>" + elements + "</qorResponse>"; }

TEST_F(XMLDataFormatterTest, AnswersReadTheSameInEveryForm) {
    const std::string elements =
        "<Status><code>000</code><message>OK &amp; fine</message></Status>"
        "<Session><token>t1</token><serverTime>1700000000</serverTime><User><email>p@x</email></User></Session>"
        "<Users type=\"array\"><User><email>a@x</email></User>\n<User><email>b&amp;lt;</email></User></Users>"
        "<count>42</count><flag>true</flag><label>false</label><extra>as text</extra><skipped>x</skipped>"
        "<nested><a>1</a></nested>";
    for (auto form : {asElements, asText, bare}) {
        auto r = reader(answerLayout());
        ASSERT_TRUE(r->deformatData(form(elements))) << form(elements);
        const WSObjectDictionary& out = r->outputData();
        auto status = out.at("Status").asRecordOf<WSStatus>();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code(), WSObject("000"));
        EXPECT_EQ(status->message(), WSObject("OK & fine"));
        EXPECT_TRUE(status->errors().isAbsent());
        auto session = out.at("Session").asRecordOf<WSSession>();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->token(), WSObject("t1"));
        EXPECT_EQ(session->serverTime(), WSObject(1700000000LL));
        auto sessionUser = session->User().asRecordOf<WSUser>();
        ASSERT_TRUE(sessionUser) << "a nested record, not a dictionary";
        EXPECT_EQ(sessionUser->email(), WSObject("p@x"));
        const WSObjectArray* users = out.at("Users").asArray();
        ASSERT_TRUE(users && users->size() == 2);
        EXPECT_EQ((*users)[0].asRecordOf<WSUser>()->email(), WSObject("a@x"));
        // Decoded once: the text "&lt;" stays as written.
        EXPECT_EQ((*users)[1].asRecordOf<WSUser>()->email(), WSObject("b&lt;"));
        EXPECT_EQ(out.at("count"), WSObject(42LL));
        EXPECT_EQ(out.at("flag"), WSObject(1LL));
        EXPECT_EQ(out.at("label"), WSObject("0"));
        EXPECT_EQ(out.at("extra"), WSObject("as text"));
        EXPECT_EQ(out.at("nested"), WSObject(""));
        EXPECT_FALSE(out.count("skipped"));
    }
}

// The answer's own line ends go before it is read: the hexadecimal carriage-return and line-feed
// references and every carriage return, as the answer's text stands. Line feeds stay; other
// spellings of a carriage return, and references escaped inside the "String" text, are the
// value's own and decode.
TEST_F(XMLDataFormatterTest, LineEndReferencesAndCarriageReturnsOfTheAnswerAreStripped) {
    struct Case {
        const char* name;
        std::string answer;
        std::string label;
    };
    const Case cases[] = {
        {"carriage-return reference", bare("<label>a&#xD;b</label>"), "ab"},
        {"line-feed reference", bare("<label>a&#xA;b</label>"), "ab"},
        {"both, in the String's elements", asElements("<label>a&#xD;&#xA;b</label>"), "ab"},
        {"a lone carriage return", bare("<label>a\rb</label>"), "ab"},
        {"CR LF line end", bare("<label>a\r\nb</label>"), "a\nb"},
        {"a line feed stays", bare("<label>a\nb</label>"), "a\nb"},
        {"a line-feed reference between elements", bare("<label>ab</label>&#xA;"), "ab"},
        {"lower-case hexadecimal is another spelling", bare("<label>a&#xd;b</label>"), "a\rb"},
        {"decimal is another spelling", bare("<label>a&#13;b</label>"), "a\rb"},
        {"escaped inside the String's text", asText("<label>a&#xD;b</label>"), "a\rb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reader(answerLayout());
        ASSERT_TRUE(r->deformatData(c.answer)) << c.answer;
        EXPECT_EQ(r->outputData().at("label"), WSObject(c.label));
    }
}

TEST_F(XMLDataFormatterTest, ListsAreStoredUnderTheirOwnNameWhenMappingRenamesThem) {
    auto r = reader(answerLayout(), "UserList:Users");
    ASSERT_TRUE(
        r->deformatData(bare("<Status><code>000</code></Status><UserList><User><email>a</email></User></UserList>")));
    EXPECT_FALSE(r->outputData().count("Users"));
    const WSObjectArray* list = r->outputData().at("UserList").asArray();
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_TRUE((*list)[0].asRecordOf<WSUser>());
}

TEST_F(XMLDataFormatterTest, NumberTexts) {
    struct Case {
        std::string text;
        WSObject value;
    } cases[] = {{"42", WSObject(42LL)},  {"-3.5", WSObject(-3.5)}, {"+7", WSObject(7LL)},    {"abc", WSObject(0L)},
                 {"1,000", WSObject(0L)}, {"", WSObject(0L)},       {"false", WSObject(0LL)}, {"1e3", WSObject(0L)}};
    for (const auto& c : cases) {
        auto r = reader(answerLayout());
        ASSERT_TRUE(r->deformatData(bare("<count>" + c.text + "</count>")));
        EXPECT_EQ(r->outputData().at("count"), c.value) << c.text;
    }
}

TEST_F(XMLDataFormatterTest, ServerPages) {
    struct Case {
        std::string answer;
        bool reads;
        std::optional<std::string> error;  // code 9 text
        std::string code;                  // the status code read
    } cases[] = {
        {"<html><body>Internal Server Error</body></html>", false, kWSServerUnreachableText, ""},
        {"<p>Internal Server Error</p>", true, std::nullopt, "500"},
        {bare("<Status><code>500</code><message>boom</message></Status>"), true, std::nullopt, "500"},
        {"<r><status>404</status><error>Not Found</error></r>", true, std::nullopt, "404"},
        {bare("<Status><code>000</code><message>Something Went WRONG here</message></Status>"), false,
         kWSServerWentWrongText, ""},
        {asText("<Status><message>something went wrong</message></Status>"), false, kWSServerWentWrongText, ""},
        // At the very start the phrase does not count, and that text is no XML.
        {"Something went wrong", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = reader(answerLayout());
        EXPECT_EQ(r->deformatData(c.answer), c.reads) << c.answer;
        if (c.error) {
            ASSERT_TRUE(r->error()) << c.answer;
            EXPECT_EQ(r->error()->code, 9);
            EXPECT_EQ(r->error()->localizedDescription(), *c.error);
        } else {
            EXPECT_FALSE(r->error()) << c.answer;
        }
        if (c.reads) {
            auto status = r->outputData().at("Status").asRecordOf<WSStatus>();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->code(), WSObject(c.code));
        }
    }
    auto r = reader(answerLayout());
    ASSERT_TRUE(r->deformatData("<p>Internal Server Error</p>"));
    EXPECT_EQ(r->outputData().at("Status").asRecordOf<WSStatus>()->message(), WSObject("Internal Server Error"));
}

TEST_F(XMLDataFormatterTest, UnreadableAnswers) {
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<r><label>&b;</label></r>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><label>&x;</label></r>";
    struct Case {
        std::string name;
        std::string answer;
    } cases[] = {
        {"empty root", "<qorResponse/>"},
        {"root without elements", "<qorResponse>text only</qorResponse>"},
        {"empty String", asElements("")},
        {"not XML", "Status: ok"},
        {"empty", ""},
        {"not UTF-8", bare("<label>\xC3\x28</label>")},
        {"entity declarations", laughs},
        {"external entity", external},
        {"doctype", "<!DOCTYPE r SYSTEM \"http://example.invalid/r.dtd\"><r><label>x</label></r>"},
        {"undeclared entity", bare("<label>&nbsp;</label>")},
        {"String text that is no XML", "<qorResponse><String>&lt;Status&gt;</String></qorResponse>"},
        {"String text declaring entities",
         "<qorResponse><String>" + XMLAdditions::stringByEscapingXML(laughs) + "</String></qorResponse>"},
    };
    for (const auto& c : cases) {
        auto r = reader(answerLayout());
        EXPECT_FALSE(r->deformatData(c.answer)) << c.name;
        EXPECT_FALSE(r->error()) << c.name;
        EXPECT_TRUE(r->outputData().empty()) << c.name;
    }
}

TEST_F(XMLDataFormatterTest, AnswersPastTheCapDoNotParseAndAZeroByteEndsTheText) {
    std::string big = bare("<label>" + std::string(2000, 'x') + "</label>");
    EXPECT_FALSE(reader(answerLayout(), "", 1000)->deformatData(big));
    EXPECT_TRUE(reader(answerLayout(), "", 4000)->deformatData(big));
    auto r = reader(answerLayout());
    ASSERT_TRUE(r->deformatData(std::string("<r><label>x</label></r>\0<garbage", 32)));
    EXPECT_EQ(r->outputData().at("label"), WSObject("x"));
}

TEST_F(XMLDataFormatterTest, FactoryKnowsOnlyFormatZero) {
    EXPECT_TRUE(WSDataFormatFactory::dataFormatterWithDataFormat(0, std::string("k")));
    EXPECT_FALSE(WSDataFormatFactory::dataFormatterWithDataFormat(1, std::string("k")));
    EXPECT_EQ(XMLDataFormatter::prettyPrintXML("<a><b>x</b></a>"), "<a>\n  <b>x</b>\n</a>");
    EXPECT_FALSE(XMLDataFormatter::prettyPrintXML("<a>"));
}

}  // namespace
