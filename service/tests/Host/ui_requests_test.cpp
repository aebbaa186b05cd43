// The account-request commands over a real control listener on loopback, with the listener's
// own peer identification, driven by Python clients running as other users: a caller may name
// only its own user unless it holds the login token.

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/TextForm.h"
#include "platform/deployment/Deployment.h"
#include "platform/value/Json.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Host/ServiceWiring.h"
#include "service/KavloService/Proxy/Connections/HTTPServer.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/ControlPythonClient.h"
#include "service/tests/support/WebServicesWorld.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Strict.h"

namespace kavlo {
namespace {

constexpr uid_t kChildUid = 65534;  // mapped to kid-1
constexpr uid_t kOtherUid = 65533;  // mapped to nobody
constexpr std::int64_t kSiblingUid = 1501;

// Sends "initialize" and then each (command, request) of argv[2] (JSON) on one connection to
// port argv[1]; prints, per command, the status and the reply's "response".
constexpr const char* kClient = R"PY(
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
out = [exchange(s, "initialize", port=port)]
for command, request in json.loads(sys.argv[2]):
    out.append(exchange(s, command, plistlib.dumps({"request": request}, fmt=plistlib.FMT_XML), port))
out = [{"status": r.get("status"), "response": r["plist"]["response"]} if "plist" in r else r for r in out]
print(json.dumps(out, default=str))
)PY";

class UIRequestsTest : public test::WebServicesWorld {
protected:
    void SetUp() override {
        WebServicesWorld::SetUp();
        store = test::openStore(root, clock);
        user = std::make_shared<KavloUser>(device, nullptr, ws, store, nullptr, test::noLocalAccounts(), clock);
        user->setEmail(std::string(test::kParentEmail));
        user->setPassword(std::string(test::kParentPassword));
        user->setProfiles(KavloUser::ProfileStore{{"kid-1", test::makeProfile("kid-1", std::string("t1"))},
                                                  {"kid-2", test::makeProfile("kid-2", std::string("t2"))}});
        user->setMacUserProfileMap(KavloUser::UidMap{{kChildUid, "kid-1"}, {kSiblingUid, "kid-2"}});
        rest->addChild(test::kParentEmail, {.uuid = "kid-1", .dashboardUrl = "https://dash.test/d/tok-1"});
        rest->addChild(test::kParentEmail, {.uuid = "kid-2", .dashboardUrl = "https://dash.test/d/tok-2"});

        context = std::make_shared<HTTPUIResponseContext>();
        context->setUser(user);
        Deployment deployment({});
        auto listeners = ServiceWiring::listenerConfigurations({}, context, deployment, nullptr);
        control = listeners.control;
        server = HTTPServer::create();
        ASSERT_FALSE(server->listenOnPort(0, std::string(HTTPServer::kLoopbackInterface), control));
        ASSERT_FALSE(server->start());
    }
    void TearDown() override {
        if (server) server->stop();
        WebServicesWorld::TearDown();
    }

    using Command = std::pair<const char*, Dictionary>;
    // The replies after "initialize", as the client read them.
    Array run(uid_t uid, const std::vector<Command>& list) {
        Array encoded;
        for (const auto& [name, request] : list) encoded.emplace_back(Array{Value(name), Value(request)});
        const std::string commands = Json::serialize(Value(std::move(encoded)));
        test::ChildOptions options;
        options.uid = uid;
        options.gid = uid;
        options.workingDirectory = "/";
        // A system interpreter: the one first on PATH may live in a folder only root can enter.
        auto result = test::ChildProcess::run(
            {"/usr/bin/python3", "-c", std::string(test::kControlExchangePython).append(kClient),
             std::to_string(control->port()), commands},
            options);
        EXPECT_TRUE(result.succeeded()) << result.describe();
        auto parsed = Json::parse(result.out);
        EXPECT_TRUE(parsed) << result.out;
        const Array* replies = parsed ? parsed.value.asArray() : nullptr;
        if (!replies || replies->empty()) return {};
        return Array(replies->begin() + 1, replies->end());
    }
    static std::string errorCode(const Value& reply) {
        const Value* error = reply.find("response") ? reply.find("response")->find("error") : nullptr;
        const Value* code = error ? error->find("code") : nullptr;
        return code ? describe(*code) : "";
    }

    test::TempRoot root;
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<KavloUser> user;
    std::shared_ptr<HTTPUIResponseContext> context;
    HTTPConfigurationPtr control;
    std::shared_ptr<HTTPServer> server;
};

TEST_F(UIRequestsTest, ACallerNamesOnlyItsOwnUserWithoutTheToken) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root, to run clients as other users";
    ASSERT_TRUE(signIn());
    const std::string own = std::to_string(kChildUid);
    const std::string sibling = std::to_string(kSiblingUid);
    Array replies = run(kChildUid, {{"getdashboardurl", {{"uid", own}}},
                                    {"getdashboardurl", {{"uid", sibling}}},
                                    {"opendashboard", {{"uid", sibling}}},
                                    {"requestgracetime", {{"uid", sibling}, {"time", "15"}}},
                                    {"requestgracetime", {{"uid", own}, {"time", "15"}, {"notes", "please"}}},
                                    {"getdashboardurl", {}}});
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[0].integerFor("status"), std::optional<std::int64_t>(200));
    const Value* url = replies[0].find("response")->find("url");
    ASSERT_TRUE(url);
    EXPECT_EQ(describe(*url), "tok-1") << "only the address's last component";
    for (std::size_t i : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].integerFor("status"), std::optional<std::int64_t>(500));
        EXPECT_EQ(errorCode(replies[i]), "202");
    }
    EXPECT_EQ(replies[4].integerFor("status"), std::optional<std::int64_t>(200));
    auto grace = rest->graceTimeRequests();
    ASSERT_EQ(grace.size(), 1u) << "the refused requests never reached the server";
    EXPECT_EQ(*grace[0].stringFor("managed_user_uuid"), "kid-1");
    EXPECT_EQ(grace[0].integerFor("required_time"), std::optional<std::int64_t>(900));
    EXPECT_FALSE(user->kavloProfileForIdentifier("kid-2")->dashboardURL()) << "the sibling's address was not asked";
    EXPECT_EQ(user->kavloProfileForIdentifier("kid-1")->dashboardURL(),
              std::optional<std::string>("https://dash.test/d/tok-1"));
}

TEST_F(UIRequestsTest, GraceTimeForAnUnmappedUserIsAnsweredWithoutTheServer) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root, to run clients as other users";
    ASSERT_TRUE(signIn());
    Array replies = run(kOtherUid, {{"requestgracetime", {{"uid", std::to_string(kOtherUid)}, {"time", 15}}},
                                    {"resetpassword", {{"email", test::kParentEmail}}},
                                    {"addchild", {{"name", "Eve"}}}});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].integerFor("status"), std::optional<std::int64_t>(500));
    EXPECT_EQ(errorCode(replies[0]), "203");
    EXPECT_TRUE(rest->graceTimeRequests().empty());
    EXPECT_EQ(replies[1].integerFor("status"), std::optional<std::int64_t>(200)) << "a reset needs no token";
    EXPECT_EQ(errorCode(replies[2]), "202") << "adding a child needs the token";
    EXPECT_TRUE(rest->received("managed-user/add").empty());
}

}  // namespace
}  // namespace kavlo
