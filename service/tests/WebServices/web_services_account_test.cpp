// The account and device calls of the facade, through the bridge and the REST library, against
// the REST stand-in: what each sends, what each hands back, and every error mapping.

#include <gtest/gtest.h>

#include <functional>

#include "service/tests/support/WebServicesWorld.h"

namespace kavlo {
namespace {

using test::Catcher;
using test::expectKavloError;
using Answer = standin::RestStandin::Answer;
using Script = standin::RestStandin::Script;

class WebServicesAccountTest : public test::WebServicesWorld {};

TEST_F(WebServicesAccountTest, LoginMapsTheAccountAndItsChildrenInReplyOrderWithoutTheFixedOne) {
    rest->addAccount({.email = test::kParentEmail,
                      .password = test::kParentPassword,
                      .uuid = "acct-1",
                      .name = "Pat",
                      .thumbnail = "https://pics/pat.png"});
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-1",
                                                    .name = "Ada",
                                                    .age = 9,
                                                    .gender = "f",
                                                    .thumbnail = "{\"bg_color\":\"rgb(1, 2, 3)\"}",
                                                    .sorvelId = "s-1",
                                                    .kavloUserId = "old-1"}));
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-shared", .name = test::kFixedChildName, .age = 0}));
    // No name and a null age: still a profile, without either.
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-3"}));

    const std::optional<WSLoginInfo> info = signIn();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->userAccountId, Value("acct-1"));
    EXPECT_EQ(info->userName, Value("Pat"));
    EXPECT_EQ(info->userAccountThumbnail, "https://pics/pat.png");
    ASSERT_EQ(info->profiles.size(), 2u);
    const WSProfileInfo& ada = info->profiles[0];
    EXPECT_EQ(ada.identifier, "kid-1");
    EXPECT_EQ(ada.name, "Ada");
    EXPECT_EQ(ada.age, Value(9));
    EXPECT_EQ(ada.gender, "f");
    EXPECT_EQ(ada.thumbnailURL, "{\"bg_color\":\"rgb(1, 2, 3)\"}");
    EXPECT_EQ(ada.sorvelId, "s-1");
    EXPECT_EQ(ada.oldIdentifier, "old-1");
    const WSProfileInfo& third = info->profiles[1];
    EXPECT_EQ(third.identifier, "kid-3");
    EXPECT_FALSE(third.name);
    EXPECT_FALSE(third.age);
    EXPECT_FALSE(third.thumbnailURL);

    const auto logins = rest->received("login");
    ASSERT_EQ(logins.size(), 1u);
    const Value* user = logins[0].request.find("User");
    ASSERT_TRUE(user && user->stringFor("email") && user->stringFor("password"));
    EXPECT_EQ(*user->stringFor("email"), test::kParentEmail);
    EXPECT_EQ(*user->stringFor("password"), test::kParentPassword);
}

TEST_F(WebServicesAccountTest, LoginWithoutAnAccountPictureLeavesTheThumbnailOut) {
    const std::optional<WSLoginInfo> info = signIn();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->userAccountThumbnail);
    EXPECT_FALSE(info->userName);
    EXPECT_TRUE(info->profiles.empty());
}

TEST_F(WebServicesAccountTest, LoginFailuresMapToTheirCodesAndTexts) {
    struct Case {
        const char* name;
        std::optional<Script> script;
        const char* password;
        std::int64_t code;
        std::string reason;
    };
    const Case cases[] = {
        {"wrong password (102)", std::nullopt, "wrong", 104, "Username or password incorrect. Please try again."},
        {"not migrated (108)", Script{.answer = Answer::code, .code = "108"}, test::kParentPassword, 600,
         "Account not migrated to Dravik."},
        {"other code", Script{.answer = Answer::code, .code = "205"}, test::kParentPassword, 402,
         "Login Error(205) - scripted"},
        {"HTTP 500", Script{.answer = Answer::status, .httpStatus = 500, .body = "{}"}, test::kParentPassword, 402,
         "Login Error(500) - Contact Support"},
        {"garbage", Script{.answer = Answer::garbage, .body = "<<not json"}, test::kParentPassword, 403, "Login Error"},
        {"no qorResponse", Script{.answer = Answer::body, .body = R"({"other":{}})"}, test::kParentPassword, 403,
         "Login Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest->clearScripts();
        if (c.script)
            rest->script("login", {.answer = c.script->answer,
                                   .code = c.script->code,
                                   .httpStatus = c.script->httpStatus,
                                   .body = c.script->body,
                                   .times = 1});
        Catcher<OptError, std::optional<WSLoginInfo>> done;
        ws->loginAPIWithEmail(std::string(test::kParentEmail), std::string(c.password), done.completion());
        ASSERT_TRUE(done.wait());
        expectKavloError(done.get<0>(), c.code, c.reason);
        EXPECT_FALSE(done.get<1>());
        settle();
        EXPECT_EQ(done.calls(), 1);
    }
}

TEST_F(WebServicesAccountTest, DeviceCallsSendTheDeviceAndMapTheAnswers) {
    rest->addDevice({.uuid = "dev-1",
                     .udid = "ud-1",
                     .profileHash = test::kProfileHash,
                     .name = "Mac",
                     .accountUuid = "acct-1",
                     .status = "2",
                     .mdmProfileUrl = "https://mdm.example/p/1"});
    ASSERT_TRUE(rest->addChild(
        test::kParentEmail,
        {.uuid = "kid-1", .filterToken = "ft-1", .networks = {{"10.1.2.0", "255.255.255.0"}, {"bad", "x"}}}));
    ASSERT_TRUE(rest->addChild(test::kParentEmail, {.uuid = "kid-2"}));
    ASSERT_TRUE(signIn());

    Catcher<std::optional<std::string>, OptError> mdm;
    ws->getMDMProfileWithCompletionHandler(mdm.completion());
    ASSERT_TRUE(mdm.wait());
    EXPECT_FALSE(mdm.get<1>());
    EXPECT_EQ(mdm.get<0>(), "https://mdm.example/p/1");
    EXPECT_EQ(*requestOf("device/mdm-profile").find("device")->stringFor("profile_hash"), test::kProfileHash);

    Catcher<OptError, std::optional<std::string>> registered;
    ws->registerDeviceForUser(registered.completion());
    ASSERT_TRUE(registered.wait());
    EXPECT_FALSE(registered.get<0>());
    EXPECT_EQ(registered.get<1>(), "dev-1");
    const Value reg = requestOf("device/register");
    EXPECT_EQ(*reg.find("managed_user")->stringFor("uuid"), "");
    EXPECT_EQ(*reg.find("device")->stringFor("profile_hash"), test::kProfileHash);

    Catcher<OptError> migrated;
    ws->migrateDeviceForUser(migrated.completion());
    ASSERT_TRUE(migrated.wait());
    EXPECT_FALSE(migrated.get<0>());

    device->setUuid(std::string("dev-1"));
    Catcher<std::optional<std::string>, OptError> info;
    ws->getDeviceInfoWithCompletionHandler(info.completion());
    ASSERT_TRUE(info.wait());
    EXPECT_FALSE(info.get<1>());
    EXPECT_EQ(info.get<0>(), "2");

    Catcher<std::optional<std::vector<WSFilterToken>>, OptError> tokens;
    ws->getFilterTokensWithCompletionHandler(tokens.completion());
    ASSERT_TRUE(tokens.wait());
    ASSERT_TRUE(tokens.get<0>());
    const std::vector<WSFilterToken> t = *tokens.get<0>();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].filterToken, "ft-1");
    EXPECT_EQ(t[0].managedUserId, "kid-1");
    // A null token stays the text of a null.
    EXPECT_EQ(t[1].filterToken, "<null>");
    EXPECT_EQ(*requestOf("device/filter-token").find("device")->stringFor("uuid"), "dev-1");

    Catcher<std::optional<WSExemptedNetworks>, OptError> networks;
    ws->getExemptedNetworksWithCompletionHandler(networks.completion());
    ASSERT_TRUE(networks.wait());
    ASSERT_TRUE(networks.get<0>());
    const WSExemptedNetworks n = *networks.get<0>();
    ASSERT_EQ(n.size(), 2u);
    ASSERT_EQ(n.at("kid-1").size(), 2u);
    EXPECT_EQ(n.at("kid-1")[0].address, "10.1.2.0");
    EXPECT_EQ(n.at("kid-1")[0].mask, "255.255.255.0");
    EXPECT_EQ(n.at("kid-1")[1].address, "bad");
    EXPECT_TRUE(n.at("kid-2").empty());
}

TEST_F(WebServicesAccountTest, AddManagedUserAndResetPassword) {
    ASSERT_TRUE(signIn());
    Catcher<std::optional<Dictionary>, OptError> added;
    ws->addManagedUserInfo(Dictionary{{"name", "Bo"}, {"gender", "m"}, {"age", 7}}, "acct-1", added.completion());
    ASSERT_TRUE(added.wait());
    EXPECT_FALSE(added.get<1>());
    ASSERT_TRUE(added.get<0>());
    const Dictionary child = *added.get<0>();
    EXPECT_EQ(child.at("name"), Value("Bo"));
    EXPECT_EQ(child.at("age"), Value(7));
    ASSERT_TRUE(child.at("uuid").asString());
    EXPECT_TRUE(child.at("uuid").asString()->starts_with("kid-"));
    EXPECT_EQ(child.count("thumbnail"), 0u);  // null on the server: left out
    const Value request = requestOf("managed-user/add");
    EXPECT_EQ(*request.find("ManagedUser")->stringFor("name"), "Bo");
    EXPECT_EQ(*request.find("managers")->asArray()->at(0).stringFor("uuid"), "acct-1");

    Catcher<std::optional<Dictionary>, OptError> reset;
    ws->resetUserPasswordForEmailID(std::string(test::kParentEmail), reset.completion());
    ASSERT_TRUE(reset.wait());
    EXPECT_FALSE(reset.get<0>());
    EXPECT_FALSE(reset.get<1>());

    Catcher<std::optional<Dictionary>, OptError> unknown;
    ws->resetUserPasswordForEmailID(std::string("nobody@example.com"), unknown.completion());
    ASSERT_TRUE(unknown.wait());
    expectKavloError(unknown.get<1>(), 402, "Reset User Password Error", "105");
}

// One operation of the table below: starts the call and hands back its error.
struct Operation {
    const char* name;
    const char* path;
    const char* text;
    bool ownCode;  // the bridge hands the "status" object: a non-200 answer has no code there
    std::function<void(WebServices&, std::function<void(OptError)>)> run;
};

std::vector<Operation> operations() {
    return {
        {"register", "device/register", "Register Device Error", false,
         [](WebServices& ws, auto done) { ws.registerDeviceForUser([done](OptError e, auto) { done(e); }); }},
        {"migrate", "device/migrate", "Migration Device Error", true,
         [](WebServices& ws, auto done) { ws.migrateDeviceForUser([done](OptError e) { done(e); }); }},
        {"device info", "device/device-info", "Get Device Info Error", false,
         [](WebServices& ws, auto done) {
             ws.getDeviceInfoWithCompletionHandler([done](auto, OptError e) { done(e); });
         }},
        {"filter tokens", "device/filter-token", "Get Filter Tokens Error", false,
         [](WebServices& ws, auto done) {
             ws.getFilterTokensWithCompletionHandler([done](auto, OptError e) { done(e); });
         }},
        {"exempted networks", "filter/networks/list", "Get Exempted Networks Error", false,
         [](WebServices& ws, auto done) {
             ws.getExemptedNetworksWithCompletionHandler([done](auto, OptError e) { done(e); });
         }},
        {"add managed user", "managed-user/add", "Add Managed User Error", false,
         [](WebServices& ws, auto done) {
             ws.addManagedUserInfo(Dictionary{{"name", "C"}}, "acct-1", [done](auto, OptError e) { done(e); });
         }},
        {"reset password", "user/password/reset", "Reset User Password Error", true,
         [](WebServices& ws, auto done) {
             ws.resetUserPasswordForEmailID(std::string(test::kParentEmail), [done](auto, OptError e) { done(e); });
         }},
    };
}

TEST_F(WebServicesAccountTest, EveryCallMapsServerCodesHttpFailuresAndGarbage) {
    rest->addDevice({.uuid = "dev-1", .profileHash = test::kProfileHash});
    device->setUuid(std::string("dev-1"));
    ASSERT_TRUE(signIn());
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        struct Mapping {
            const char* name;
            Script script;
            std::int64_t code;
            std::optional<std::string> errorCode;
        };
        const Mapping mappings[] = {
            {"server code", {.answer = Answer::code, .code = "205"}, 402, "205"},
            // A non-200 answer: its HTTP status is the code, unless the bridge hands "status".
            {"HTTP 503",
             {.answer = Answer::status, .httpStatus = 503, .body = "{}"},
             op.ownCode ? 403 : 402,
             op.ownCode ? std::nullopt : std::optional<std::string>("503")},
            {"garbage", {.answer = Answer::garbage, .body = "\x01\x02 nope"}, 403, std::nullopt},
            {"not an object", {.answer = Answer::body, .body = "[1,2]"}, 403, std::nullopt},
            {"status without code",
             {.answer = Answer::body, .body = R"({"qorResponse":{"status":{}}})"},
             403,
             std::nullopt},
        };
        for (const Mapping& m : mappings) {
            SCOPED_TRACE(m.name);
            rest->clearScripts();
            Script s = m.script;
            s.times = 1;
            rest->script(op.path, s);
            Catcher<OptError> done;
            op.run(*ws, done.completion());
            ASSERT_TRUE(done.wait());
            expectKavloError(done.get<0>(), m.code, op.text, m.errorCode);
            settle();
            EXPECT_EQ(done.calls(), 1);
        }
    }
}

TEST_F(WebServicesAccountTest, MdmProfileErrorsCarryTheCodeInTheirText) {
    rest->addDevice({.uuid = "dev-1", .profileHash = test::kProfileHash});  // no address on record
    ASSERT_TRUE(signIn());
    struct Case {
        const char* name;
        std::optional<Script> script;
        std::int64_t code;
        std::string reason;
    };
    const Case cases[] = {
        // A null address cannot go on, and must still be answered once.
        {"null address", std::nullopt, 403, "Setup Error"},
        {"server code", Script{.answer = Answer::code, .code = "301"}, 402, "Setup Error(301) - scripted"},
        {"HTTP 502", Script{.answer = Answer::status, .httpStatus = 502, .body = "{}"}, 402,
         "Setup Error(502) - Contact Support"},
        {"garbage", Script{.answer = Answer::garbage, .body = "nope"}, 403, "Setup Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest->clearScripts();
        if (c.script) {
            Script s = *c.script;
            s.times = 1;
            rest->script("device/mdm-profile", s);
        }
        Catcher<std::optional<std::string>, OptError> done;
        ws->getMDMProfileWithCompletionHandler(done.completion());
        ASSERT_TRUE(done.wait());
        EXPECT_FALSE(done.get<0>());
        expectKavloError(done.get<1>(), c.code, c.reason);
        settle();
        EXPECT_EQ(done.calls(), 1);
    }
}

TEST_F(WebServicesAccountTest, DeviceInfoWithoutADeviceIdentifierAnswersAtOnceAndSendsNothing) {
    ASSERT_TRUE(signIn());
    const std::size_t before = rest->receivedCount();
    Catcher<std::optional<std::string>, OptError> done;
    ws->getDeviceInfoWithCompletionHandler(done.completion());
    // On the caller's thread, before the call returns.
    ASSERT_EQ(done.calls(), 1);
    EXPECT_EQ(done.get<0>(), "nodeviceuuid");
    EXPECT_FALSE(done.get<1>());
    settle();
    EXPECT_EQ(rest->receivedCount(), before);
}

TEST_F(WebServicesAccountTest, AServerThatDoesNotAnswerEndsInTheCallsErrorOnce) {
    device->setUuid(std::string("dev-1"));
    ASSERT_TRUE(signIn());
    rest->script("device/device-info", {.answer = Answer::stall, .times = 1});
    Catcher<std::optional<std::string>, OptError> done;
    ws->getDeviceInfoWithCompletionHandler(done.completion());
    ASSERT_TRUE(rest->waitForRequests(1, std::chrono::seconds(20), "device/device-info"));
    clock->advance(59);
    EXPECT_EQ(done.calls(), 0);
    // The library's 60 s: a transport failure with a response object but no HTTP status.
    clock->advance(1);
    ASSERT_TRUE(done.wait());
    expectKavloError(done.get<1>(), 402, "Get Device Info Error", "0");
    rest->releaseStalls();
    settle();
    EXPECT_EQ(done.calls(), 1);
}

TEST_F(WebServicesAccountTest, ABridgeThatIsNotSetUpAnswersEveryCallAtOnce) {
    WebServicesOptions options;
    options.bridge = WSManager::create(zolt::ZoltManager::create());
    WebServices idle(WebServiceSettings{}, device, std::move(options));
    device->setUuid(std::string("dev-1"));

    Catcher<OptError, std::optional<WSLoginInfo>> login;
    idle.loginAPIWithEmail(std::string(test::kParentEmail), std::string(test::kParentPassword), login.completion());
    ASSERT_EQ(login.calls(), 1);
    expectKavloError(login.get<0>(), 402, std::string("Login Error(-1) - ") + WSManager::kNotSetUpText);

    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Catcher<OptError> done;
        op.run(idle, done.completion());
        ASSERT_EQ(done.calls(), 1);
        expectKavloError(done.get<0>(), op.ownCode ? 403 : 402, op.text,
                         op.ownCode ? std::nullopt : std::optional<std::string>("-1"));
    }
    EXPECT_EQ(rest->receivedCount(), 0u);
}

}  // namespace
}  // namespace kavlo
