// The older service program (KavloService) from outside: started under a temporary root in a
// private network namespace, its control port driven over real TCP and its account calls served
// by the XML stand-in. Only the 13 older commands are served; every other name closes the
// connection with nothing sent.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "KavloWebServices/Private/XMLAdditions.h"
#include "platform/base/Value.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/BusNotifications.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

using standin::XmlStandin;
using test::bare;
using test::Client;
using test::Reply;
using test::request;
using test::xmlBody;

constexpr const char* kEmail = "parent@example.test";
constexpr const char* kStatusChanged = "com.kavlo.KavloSorvelService.statusChanged";

using test::BusNotifications;

class SorvelControlPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!host_.available()) KAVLO_SKIP_MISSING() << "no test host: " << host_.reason();
        fs::create_directories(fixtures());
        std::ofstream(fixtures() / "passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                                "kid:x:1000:1000::/home/kid:/bin/bash\n";
        std::ofstream(fixtures() / "group") << "sudo:x:27:\n";
        std::ofstream(fixtures() / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
        std::ofstream(fixtures() / "machine-id") << "5f3e2d1c0b0a09080706050403020100\n";
        std::ofstream(fixtures() / "localtime") << "TZif";

        const auto secrets = test::serviceSecrets();
        XmlStandin::Options o;
        o.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        // The service's base is "https://HOST/api"; the APIs' paths follow it directly.
        o.basePath = "/api";
        o.clientKey = secrets.at("KAVLO_CLIENT_KEY");
        o.placeholderKey = secrets.at("KAVLO_XML_PLACEHOLDER_KEY");
        o.accounts[kEmail] = *kws::XMLAdditions::MD5String("secret");
        o.definitionsFolder = (test::sourceDir() / "KavloWebServices" / "PlistDefs" / "APIDefs").string();
        xml_ = std::make_unique<XmlStandin>(o);
        xml_->setAnswer("login",
                        "<Organization><organizationId>o1</organizationId><User><email>parent@example.test</email>"
                        "<migrationStatus>pending</migrationStatus>"
                        "<ManagedUsers><ManagedUser><childUserAccountId>c1</childUserAccountId><userName>Ann</userName>"
                        "<age>9</age><filterLevelId>5</filterLevelId></ManagedUser>"
                        "<ManagedUser><childUserAccountId>c2</childUserAccountId><userName>Bo</userName>"
                        "<age>12</age><filterLevelId>9</filterLevelId></ManagedUser>"
                        "</ManagedUsers></User></Organization>");
        // The server's level names, the defaults' own: the login reply may be built before or
        // after they replace the map.
        xml_->setAnswer("filter_levels",
                        "<FilterLevels><FilterLevel><filterLevelId>5</filterLevelId><filterLevelName>strict"
                        "</filterLevelName></FilterLevel></FilterLevels>");
        bool started = false;
        std::string error;
        ASSERT_TRUE(host_.call([&] { started = xml_->start(); }, &error)) << error;
        ASSERT_TRUE(started);
    }
    void TearDown() override {
        if (service_) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
            EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
        }
        if (xml_) host_.call([&] { xml_->stop(); }, nullptr);
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }

    void startService() {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.argv = {(test::ServiceProcess::builtService().parent_path() / "KavloService").string()};
        options.env = test::withFixtureHost(
            fixtures(), {
                            {"KAVLO_ROOT", root_.path().string()},
                            {"KAVLO_DBUS_ADDRESS", test::privateBusAddress()},
                            {"KAVLO_CA_FILE", test::pkiFile("ca.pem")},
                            {"KAVLO_XML_DEFS_DIR", (test::sourceDir() / "KavloWebServices" / "PlistDefs").string()},
                            {"KAVLO_PRODUCTION_WEBSERVICE_HOST", "127.0.0.1:" + std::to_string(xml_->server().port())},
                            {"KAVLO_PRODUCTION_FILTER_HOST", "127.0.0.1:9"},
                            {"KAVLO_STAGING_FILTER_HOST", "127.0.0.1:9"},
                        });
        options.env.merge(test::serviceSecrets());
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    std::unique_ptr<Client> session() {
        auto c = test::connectControl(host_);
        EXPECT_TRUE(c->ok());
        Reply r = c->exchange(bare("initialize"));
        EXPECT_EQ(r.status, 200) << r.header << r.body;
        return c;
    }

    test::TestHost host_;
    test::TempRoot root_;
    std::unique_ptr<XmlStandin> xml_;
    std::unique_ptr<test::ServiceProcess> service_;
};

Dictionary loginParams() {
    return Dictionary{{"user", Value(Dictionary{{"email", Value(kEmail)},
                                                {"passwd", Value(*kws::XMLAdditions::MD5String("secret"))}})}};
}

TEST_F(SorvelControlPortTest, LoginGivesATokenAndProfilesWithTheirFilteringLevel) {
    startService();
    auto c = session();
    Reply r = c->exchange(request("login", xmlBody(loginParams())));
    ASSERT_EQ(r.status, 200) << r.header << r.body;
    ASSERT_TRUE(r.response()) << r.body;
    const Value& response = *r.response();
    const std::string* token = response.find("user") ? response.find("user")->stringFor("token") : nullptr;
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 32u);  // 128 random bits
    EXPECT_EQ(*response.find("user")->stringFor("expiry"), "900");
    const Array* profiles = response.arrayFor("profiles");
    ASSERT_TRUE(profiles);
    std::map<std::string, std::string> levels;
    for (const Value& p : *profiles) {
        const std::string* id = p.stringFor("identifier");
        const std::string* level = p.stringFor("filteringlevel");
        if (id && level) levels[*id] = *level;
        // No picture address: the listing ends after the level.
        EXPECT_FALSE(p.find("thumbnailurl"));
    }
    EXPECT_EQ(levels, (std::map<std::string, std::string>{{"c1", "strict"}, {"c2", "Custom"}}));
    EXPECT_FALSE(response.find("parentmode"));
    ASSERT_EQ(xml_->requestsFor("login").size(), 1u);
    ASSERT_TRUE(xml_->requestsFor("login")[0].document);
    EXPECT_EQ(xml_->requestsFor("login")[0].document->textAt("User/email"), kEmail);

    // "status" carries the migration status the login reported, and no newer entries.
    Reply status =
        c->exchange(request("status", xmlBody(Dictionary{{"macuser", Value(Dictionary{{"uid", Value("1000")}})}})));
    ASSERT_EQ(status.status, 200) << status.body;
    ASSERT_TRUE(status.response());
    const std::string* migration = status.response()->stringFor("migrationStatus");
    ASSERT_TRUE(migration) << status.body << test::readFile(root_.under("/var/log/Kavlo/KavloService.log"));
    EXPECT_EQ(*migration, "pending");
    const Value* filter = status.response()->find("filter");
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->find("parentmodeenabled"));
    EXPECT_FALSE(filter->find("dashboardURL"));
}

// The newer commands are not there: the connection closes with nothing sent, even after a
// served command on the same connection.
TEST_F(SorvelControlPortTest, NewerCommandsCloseTheConnectionWithNoReply) {
    startService();
    for (const char* name : {"register", "getdashboardurl", "firstlogin", "enableparentmode", "addchild"}) {
        SCOPED_TRACE(name);
        auto c = session();
        Reply keep = c->exchange(bare("keepalive"));
        EXPECT_EQ(keep.status, 200) << keep.body;
        Reply r = c->exchange(request(name, xmlBody(Dictionary{})));
        EXPECT_TRUE(r.closed) << r.header << r.body;
        EXPECT_TRUE(r.body.empty());
    }
    // Still serving.
    auto c = session();
    Reply status = c->exchange(request("status", xmlBody(Dictionary{})));
    EXPECT_EQ(status.status, 200);
    ASSERT_TRUE(status.response());
    EXPECT_FALSE(status.response()->find("migrationStatus"));  // no login since the start
    const Value* sync = status.response()->find("sync");
    ASSERT_TRUE(sync);
    EXPECT_EQ(*sync->stringFor("syncInProgress"), "-1");
}

TEST_F(SorvelControlPortTest, TheStatusChangedSignalHasTheOlderName) {
    const std::string bus = test::privateBusAddress();
    ASSERT_NE(bus, "") << "no private bus";
    BusNotifications counter(bus, kStatusChanged);
    ASSERT_TRUE(counter.connected());
    startService();
    const int seen = counter.count();
    auto c = session();
    Reply r = c->exchange(request("login", xmlBody(loginParams())));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(counter.waitForMoreThan(seen)) << "no " << kStatusChanged << " on the bus";
}

}  // namespace
