// A parent sets the product up through the control port only, against the REST, device-management
// and filter stand-ins, with the whole KavloDravikService program in a private network namespace:
// sign-in, registration with enrolment and check-in, a local account mapped to a child profile,
// that account (and no other) redirected by the packet filter and its web request filtered with
// the child's filter token; a restart keeps it all without the password; a wrong password and a
// forged token are refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/base/Value.h"
#include "service/tests/support/SignInStandins.h"
#include "tests/standins/EdmStandin.h"
#include "tests/standins/FilterStandin.h"
#include "tests/standins/RestStandin.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
using standin::EdmStandin;
using standin::FilterStandin;
using standin::HttpStandin;
using standin::RestStandin;
using test::Client;
using test::Reply;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kKid = 1000;
constexpr uid_t kTeen = 1001;
constexpr const char* kEmail = "parent@example.com";
constexpr const char* kPassword = "5F4DCC3B5AA765D61D8327DEB882CF99";
constexpr const char* kWrongPassword = "0D107D09F5BBE40CADE3DE5C71E9E9B7";
constexpr const char* kChildToken = "ft-ada";
// Picture addresses nothing serves.
constexpr const char* kAccountPicture = "https://127.0.0.1:9/pictures/pat.png";
constexpr const char* kChildPicture = "https://127.0.0.1:9/pictures/bo.png";
// An outside address the namespace routes (through its veth peer) but nothing answers.
constexpr const char* kSite = "http://203.0.113.10/homework";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

Reply command(Client& client, const std::string& name, const Dictionary& params) {
    return client.exchange(test::request(name, test::xmlBody(params)));
}

const Value* responseValue(const Reply& r, const std::string& key) {
    const Value* response = r.response();
    return response ? response->find(key) : nullptr;
}

std::string text(const Value* v) { return v && v->asString() ? *v->asString() : std::string(); }

// The table's rules that name user ids.
std::vector<std::string> userRules(const std::string& table) {
    std::vector<std::string> rules;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        if (line.find("skuid") != std::string::npos) rules.push_back(line);
    }
    return rules;
}

bool anyRuleNames(const std::vector<std::string>& rules, uid_t uid) {
    for (const auto& r : rules) {
        if (r.find("skuid " + std::to_string(uid) + " ") != std::string::npos) return true;
    }
    return false;
}

class ServiceSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVLO_REQUIRE_TEST_HOST(host_);
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "a request as another uid needs root";
        writeFile(fixtures() / "passwd",
                  "root:x:0:0:root:/root:/bin/bash\nkid:x:1000:1000::/home/kid:/bin/bash\n"
                  "teen:x:1001:1001::/home/teen:/bin/bash\n");
        writeFile(fixtures() / "group", "sudo:x:27:\n");
        writeFile(fixtures() / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
        writeFile(fixtures() / "machine-id", "5f3e2d1c0b0a09080706050403020100\n");
        writeFile(fixtures() / "localtime", "TZif");

        const auto secrets = test::serviceSecrets();
        rest_ = std::make_unique<RestStandin>(test::signInRestOptions());
        rest_->addAccount(
            {.email = kEmail, .password = kPassword, .uuid = "acct-1", .name = "Pat", .thumbnail = kAccountPicture});
        rest_->addChild(kEmail, {.uuid = "kid-1", .name = "Ada", .age = Value(9), .filterToken = kChildToken});
        // No age: the sign-in reply lists Bo without the picture address that follows it.
        rest_->addChild(kEmail, {.uuid = "kid-2", .name = "Bo", .thumbnail = kChildPicture, .filterToken = "ft-bo"});

        edm_ = std::make_unique<EdmStandin>(test::signInEdmOptions());

        FilterStandin::Options filterOptions;
        filterOptions.server = HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        filterOptions.proofConstant = secrets.at("KAVLO_FILTER_PROOF_CONSTANT");
        filterOptions.commandPseudoHost = "command.kavlo.invalid";
        filterOptions.tokens = {kChildToken, "ft-bo"};
        filter_ = std::make_unique<FilterStandin>(filterOptions);

        // The stand-ins listen on the namespace's loopback, where the service reaches them.
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = rest_->start() && edm_->start() && filter_->start(); }, &error))
            << error;
        ASSERT_TRUE(started);
        rest_->setEnrolmentProfileURL(edm_->profileURL());
    }

    void TearDown() override {
        if (service_ && service_->running()) stop();
        if (rest_) {
            EXPECT_EQ(rest_->rejectedCount(), 0) << rest_->lastRejection();
        }
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    fs::path logFile() const { return root_.under("/var/log/Kavlo/KavloService.log"); }
    std::string log() const { return fs::exists(logFile()) ? test::readFile(logFile()) : std::string(); }

    void start() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.env = test::serviceEnvironment({
            .root = root_.path(),
            .fixtures = fixtures(),
            .filterHost = filter_->hostPort(),
            .restHost = "127.0.0.1:" + std::to_string(rest_->server().port()),
            .trustTestCA = true,
        });
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    void stop() {
        auto result = service_->stop();
        EXPECT_TRUE(result.succeeded()) << result.describe();
        EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
    }

    std::unique_ptr<Client> session() {
        auto c = test::connectControl(host_);
        EXPECT_TRUE(c->ok());
        Reply r = c->exchange(test::bare("initialize"));
        EXPECT_EQ(r.status, 200) << r.header << r.body;
        return c;
    }

    static Dictionary credentials(const std::string& password) {
        return Dictionary{{"user", Value(Dictionary{{"email", Value(kEmail)}, {"passwd", Value(password)}})}};
    }

    // The account UUID the service gives the local account (the one function every program uses).
    std::string accountUUID(uid_t uid) const {
        LocalAccountsSources s;
        s.passwdFile = (fixtures() / "passwd").string();
        s.groupFile = (fixtures() / "group").string();
        s.loginDefs = (fixtures() / "login.defs").string();
        s.machineIdFile = (fixtures() / "machine-id").string();
        auto accounts = LocalAccounts::create(s)->accounts();
        if (accounts) {
            for (const auto& a : *accounts)
                if (a.uid == uid) return a.uuid;
        }
        return {};
    }

    Value statusFor(Client& client, uid_t uid) {
        Reply r =
            command(client, "status", Dictionary{{"macuser", Value(Dictionary{{"uid", Value(std::to_string(uid))}})}});
        EXPECT_EQ(r.status, 200) << r.body;
        const Value* response = r.response();
        return response ? *response : Value();
    }

    // Until the status says signed in with this computer registered.
    bool waitRegistered(Client& client) {
        return test::eventually(
            [&] {
                const Value status = statusFor(client, kKid);
                const Value* sync = status.find("sync");
                const Value* login = sync ? sync->find("currentloginstatus") : nullptr;
                const Value* device = sync ? sync->find("currentdevicestatus") : nullptr;
                return login && device && login->asInteger() == 4 && device->asInteger() == 1;
            },
            std::chrono::seconds(60));
    }

    std::vector<std::string> rulesWhen(const std::function<bool(const std::vector<std::string>&)>& ok) const {
        std::vector<std::string> rules;
        test::eventually(
            [&] {
                auto r = host_.run({"nft", "list", "table", "inet", "kavlo"});
                rules = userRules(r.succeeded() ? r.out : std::string());
                return ok(rules);
            },
            std::chrono::seconds(30));
        return rules;
    }

    // A web request made as `uid` from inside the namespace; curl's output.
    test::ChildResult fetchAs(uid_t uid) const {
        test::ChildProcess::Options options;
        options.uid = uid;
        options.gid = uid;
        return host_.run({"curl", "-s", "-S", "-m", "30", kSite}, options, std::chrono::seconds(60));
    }

    test::TestHost host_;
    test::TempRoot root_;
    std::unique_ptr<RestStandin> rest_;
    std::unique_ptr<EdmStandin> edm_;
    std::unique_ptr<FilterStandin> filter_;
    std::unique_ptr<test::ServiceProcess> service_;
};

}  // namespace

TEST_F(ServiceSignInTest, AParentSignsInMapsAChildAndTheChildIsFilteredAcrossARestart) {
    start();
    auto control = session();

    // First login: the account and its children, no device step yet.
    Reply first = command(*control, "firstlogin", credentials(kPassword));
    ASSERT_EQ(first.status, 200) << first.body << log();
    EXPECT_EQ(text(responseValue(first, "user_name")), "Pat");
    const Value* profiles = responseValue(first, "profiles");
    ASSERT_TRUE(profiles && profiles->asArray()) << first.body;
    std::map<std::string, std::string> children;
    for (const Value& p : *profiles->asArray()) children[text(p.find("name"))] = text(p.find("identifier"));
    EXPECT_EQ(children, (std::map<std::string, std::string>{{"Ada", "kid-1"}, {"Bo", "kid-2"}}));
    // Each listing ends at the first field its profile lacks: Ada has no picture address, Bo no
    // age (so not his picture address either).
    std::map<std::string, Value> listings;
    for (const Value& p : *profiles->asArray()) listings[text(p.find("identifier"))] = p;
    EXPECT_EQ(listings["kid-1"],
              Value(Dictionary{{"name", Value("Ada")}, {"identifier", Value("kid-1")}, {"age", Value(9)}}));
    EXPECT_EQ(listings["kid-2"], Value(Dictionary{{"name", Value("Bo")}, {"identifier", Value("kid-2")}}));
    EXPECT_EQ(text(responseValue(first, "user_account_thumbnail")), kAccountPicture);
    EXPECT_EQ(*responseValue(first, "mapping"), Value(Array{}));
    EXPECT_FALSE(responseValue(first, "parentmode"));
    EXPECT_TRUE(rest_->received("device/register").empty());

    // Login registers this computer: enrolment, check-in, registration.
    Reply login = command(*control, "login", credentials(kPassword));
    ASSERT_EQ(login.status, 200) << login.body << log();
    const std::string token =
        text(responseValue(login, "user") ? responseValue(login, "user")->find("token") : nullptr);
    ASSERT_EQ(token.size(), 32u) << login.body;
    ASSERT_TRUE(waitRegistered(*control)) << log();
    ASSERT_EQ(rest_->devices().size(), 1u);
    EXPECT_FALSE(edm_->messages().empty()) << "no check-in reached the device-management server";
    filter_->setDeviceIdentifier(rest_->devices()[0].uuid);

    // Map the kid to Ada with the token.
    Array mapping{Value(Dictionary{
        {"uid", Value(std::to_string(kKid))}, {"profileid", Value("kid-1")}, {"uuid", Value(accountUUID(kKid))}})};
    Reply map = command(*control, "map",
                        Dictionary{{"user", Value(Dictionary{{"token", Value(token)}})}, {"mapping", Value(mapping)}});
    ASSERT_EQ(map.status, 200) << map.body;

    auto expectEnforced = [&](Client& client) {
        const Value status = statusFor(client, kKid);
        const Value* f = status.find("filter");
        ASSERT_TRUE(f) << "no filter part in the status";
        EXPECT_EQ(text(f->find("filtering")), "1");
        EXPECT_EQ(text(f->find("profile")), "Ada");
        const Value teen = statusFor(client, kTeen);
        EXPECT_EQ(text(teen.find("filter") ? teen.find("filter")->find("filtering") : nullptr), "0");

        auto rules = rulesWhen([](const auto& r) { return anyRuleNames(r, kKid); });
        EXPECT_TRUE(anyRuleNames(rules, kKid)) << log();
        EXPECT_FALSE(anyRuleNames(rules, kTeen));

        // The filter tokens arrive after the registration; the kid's request carries Ada's.
        const std::size_t before = filter_->pageRequests().size();
        std::string body;
        ASSERT_TRUE(test::eventually(
            [&] {
                auto result = fetchAs(kKid);
                body = result.out;
                return result.succeeded() && body == FilterStandin::defaultPageBody(kSite);
            },
            std::chrono::seconds(60)))
            << body << "\n"
            << filter_->lastRejection() << "\n"
            << log();
        auto pages = filter_->pageRequests();
        ASSERT_GT(pages.size(), before);
        EXPECT_EQ(pages.back().token, kChildToken);
        EXPECT_EQ(pages.back().address, kSite);
    };
    expectEnforced(*control);

    // A login's reply lists the mapping, and only a first login the account's picture.
    const Value kidMapping(Dictionary{{"uuid", Value(accountUUID(kKid))}, {"profileid", Value("kid-1")}});
    Reply relogin = command(*control, "login", credentials(kPassword));
    ASSERT_EQ(relogin.status, 200) << relogin.body << log();
    ASSERT_TRUE(responseValue(relogin, "mapping")) << relogin.body;
    EXPECT_EQ(*responseValue(relogin, "mapping"), Value(Array{kidMapping}));
    EXPECT_FALSE(responseValue(relogin, "parentmode"));
    EXPECT_FALSE(responseValue(relogin, "user_account_thumbnail"));
    auto tokenOf = [](const Reply& r) {
        return text(responseValue(r, "user") ? responseValue(r, "user")->find("token") : nullptr);
    };
    auto withToken = [](const std::string& t, Dictionary params) {
        params["user"] = Value(Dictionary{{"token", Value(t)}});
        return params;
    };

    // Adding a child goes with the token and reaches the account service.
    Reply added =
        command(*control, "addchild",
                withToken(tokenOf(relogin),
                          Dictionary{{"name", Value("Cy")}, {"age", Value("7")}, {"filterLevel", Value("5")}}));
    ASSERT_EQ(added.status, 200) << added.body << log();
    EXPECT_EQ(text(responseValue(added, "name")), "Cy");
    auto adds = rest_->received("managed-user/add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(*adds[0].request.find("ManagedUser"),
              Value(Dictionary{{"name", Value("Cy")}, {"filter_level_id", Value("5")}}));

    // A restart keeps the sign-in, the mapping and the token, and asks for no password.
    control.reset();
    stop();
    start();
    auto again = session();
    const Value status = statusFor(*again, kKid);
    EXPECT_EQ(status.find("sync")->find("currentloginstatus")->asInteger(), 4);
    expectEnforced(*again);
    EXPECT_EQ(rest_->received("device/register").size(), 1u);

    // Parent mode for the kid until the computer sleeps, on the restarted service with a token
    // of its own: the next login's reply carries its record.
    Reply afterRestart = command(*again, "login", credentials(kPassword));
    ASSERT_EQ(afterRestart.status, 200) << afterRestart.body << log();
    Reply parentMode = command(*again, "enableparentmode",
                               withToken(tokenOf(afterRestart), Dictionary{{"parameter", Value("sleep")},
                                                                           {"uid", Value(std::to_string(kKid))},
                                                                           {"profileid", Value("kid-1")},
                                                                           {"uuid", Value(accountUUID(kKid))},
                                                                           {"durationString", Value("System Sleep")}}));
    ASSERT_EQ(parentMode.status, 200) << parentMode.body;
    Reply during = command(*again, "login", credentials(kPassword));
    ASSERT_EQ(during.status, 200) << during.body << log();
    ASSERT_TRUE(responseValue(during, "parentmode")) << during.body;
    EXPECT_EQ(*responseValue(during, "parentmode"), Value(Dictionary{{"key", Value(std::to_string(kKid))},
                                                                     {"mapping", Value(Array{kidMapping})},
                                                                     {"durationString", Value("System Sleep")}}));
    const std::string newToken = tokenOf(during);

    // "uninstall" with the kid mapped again, so the packet filter has rules to lose: the
    // device-management check-out, and the table goes.
    Reply remap = command(*again, "map", withToken(newToken, Dictionary{{"mapping", Value(mapping)}}));
    ASSERT_EQ(remap.status, 200) << remap.body;
    ASSERT_TRUE(anyRuleNames(rulesWhen([](const auto& r) { return anyRuleNames(r, kKid); }), kKid)) << log();
    Reply uninstall = command(*again, "uninstall", withToken(newToken, {}));
    ASSERT_EQ(uninstall.status, 200) << uninstall.body;
    ASSERT_TRUE(uninstall.response() && uninstall.response()->asDictionary()) << uninstall.body;
    EXPECT_EQ(uninstall.response()->asDictionary()->size(), 1u) << "nothing but its status: " << uninstall.body;
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto messages = edm_->messages();
            return !messages.empty() && messages.back().stringFor("MessageType") &&
                   *messages.back().stringFor("MessageType") == "CheckOut";
        },
        std::chrono::seconds(30)))
        << log();
    EXPECT_TRUE(test::eventually(
        [&] {
            return !host_.run({"nft", "list", "table", "inet", "kavlo"}).succeeded();
        },
        std::chrono::seconds(30)))
        << log();
}

TEST_F(ServiceSignInTest, AWrongPasswordGetsItsErrorAndNoTokenAndAForgedTokenIsRefused) {
    start();
    auto control = session();
    Reply wrong = command(*control, "login", credentials(kWrongPassword));
    ASSERT_EQ(wrong.status, 500) << wrong.body;
    const Value* error = responseValue(wrong, "error");
    ASSERT_TRUE(error) << wrong.body;
    EXPECT_EQ(text(error->find("code")), "104");
    EXPECT_EQ(text(error->find("message")), "Username or password incorrect. Please try again.");
    EXPECT_EQ(text(error->find("domain")), "KavloError");
    EXPECT_FALSE(responseValue(wrong, "user"));

    // No token was issued: neither an invented one nor none opens "map".
    const Dictionary mapping{{"mapping", Value(Array{})}};
    for (const std::string& forged : {std::string("0123456789ABCDEF0123456789ABCDEF"), std::string()}) {
        Dictionary params = mapping;
        if (!forged.empty()) params["user"] = Value(Dictionary{{"token", Value(forged)}});
        Reply r = command(*control, "map", params);
        EXPECT_EQ(r.status, 500) << r.body;
        const Value* e = responseValue(r, "error");
        EXPECT_EQ(text(e ? e->find("code") : nullptr), "202") << r.body;
    }
    // A token issued on another connection is forged on this one.
    auto other = session();
    Reply login = command(*other, "login", credentials(kPassword));
    ASSERT_EQ(login.status, 200) << login.body << log();
    const std::string token = text(responseValue(login, "user")->find("token"));
    Dictionary params = mapping;
    params["user"] = Value(Dictionary{{"token", Value(token)}});
    Reply r = command(*control, "map", params);
    const Value* e = responseValue(r, "error");
    EXPECT_EQ(text(e ? e->find("code") : nullptr), "202") << r.body;
    // The device chain that login started ends before the service is stopped.
    EXPECT_TRUE(waitRegistered(*other)) << log();
}
