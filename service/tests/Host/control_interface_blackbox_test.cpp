// The control port of each edition's running service (KavloDravikService and the older
// KavloService), from outside: the program is started under a temporary root inside a private
// network namespace (so its fixed ports are its own) and driven over real TCP to 60440 with
// hand-made property-list bodies. The interface's rules are the same in both; where the edition
// changes the answer (its command set, the newer entries of "status") the case says so. One test
// hands the whole exchange to Python (socket + plistlib), an independent reader and writer of
// both plist forms.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Value.h"
#include "platform/crypto/Crypto.h"
#include "platform/value/Json.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/tests/support/ControlPythonClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestHost.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

using test::bare;
using test::Client;
using test::kControlPort;
using test::Reply;
using test::request;
using test::xmlBody;

// The edition a run drives, and what tells its answers apart.
struct EditionUnderTest {
    const char* name;
    const char* program;  // beside the newer service in the build tree
    // "register", "addchild", "enableparentmode" and the rest of the newer commands are served;
    // the older service closes the connection at their name.
    bool newerCommands;
    // "status" carries the picture address and the parent-mode entries in "filter".
    bool newerStatusEntries;
    // The account record holds the filter-level map.
    bool writesLevelMap;
    // The other edition's program.
    const char* otherProgram;
};

// The case's name in test names and messages.
void PrintTo(const EditionUnderTest& edition, std::ostream* os) { *os << edition.name; }

const EditionUnderTest kDravik{"Dravik", "KavloDravikService", true, true, false, "KavloService"};
const EditionUnderTest kSorvel{"Sorvel", "KavloService", false, false, true, "KavloDravikService"};

class ControlInterfaceBlackBoxTest : public ::testing::TestWithParam<EditionUnderTest> {
protected:
    const EditionUnderTest& edition() const { return GetParam(); }

    void SetUp() override {
        if (!host_.available()) KAVLO_SKIP_MISSING() << "no test host: " << host_.reason();
        fs::create_directories(fixtures());
        std::ofstream(fixtures() / "passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                                "kid:x:1000:1000::/home/kid:/bin/bash\n"
                                                "teen:x:1001:1001::/home/teen:/bin/bash\n";
        std::ofstream(fixtures() / "group") << "sudo:x:27:\n";
        std::ofstream(fixtures() / "login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
        std::ofstream(fixtures() / "machine-id") << "5f3e2d1c0b0a09080706050403020100\n";
        std::ofstream(fixtures() / "localtime") << "TZif";
    }
    void TearDown() override {
        if (service_) {
            auto result = service_->stop();
            EXPECT_TRUE(result.succeeded()) << result.describe();
            // No request left a crash or a sanitizer report behind.
            EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
        }
    }

    fs::path fixtures() const { return root_.path() / "fixtures"; }
    fs::path logFile() const { return root_.under("/var/log/Kavlo/KavloService.log"); }
    std::string log() const { return fs::exists(logFile()) ? test::readFile(logFile()) : std::string(); }
    // The log's lines about a refused control request (from this test's uid, root).
    std::vector<std::string> refusals() const {
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            const bool refusal =
                line.find(" is refused: ") != std::string::npos || line.find("Invalid request") != std::string::npos;
            if (refusal) lines.push_back(line);
        }
        return lines;
    }

    // Credentials, a child profile and user 1000 mapped to it, as a signed-in account leaves them.
    void seedSignedInAccount() {
        PersistentData store(storeOptions());
        Dictionary profile{{"PROF_ID_KEY", Value("child-1")},
                           {"PROF_NAME_KEY", Value("Robin")},
                           {"PROF_THUMBNAILURL_KEY", Value("https://pictures.example/robin.png")}};
        store.updateSecureDictionary(Dictionary{{"EKEY", Value("parent@example.com")},
                                                {"PKEY", Value("5F4DCC3B5AA765D61D8327DEB882CF99")},
                                                {"PROF_KEY", Value(Dictionary{{"child-1", Value(profile)}})},
                                                {"MMAP_KEY", Value(Dictionary{{"1000", Value("child-1")}})},
                                                {"LOGINSTATUS_KEY", Value(std::int64_t{4})},
                                                // A last sync ahead of the clock: neither the
                                                // scheduler nor "syncnow" signs in (there is no
                                                // REST server here), so the status stays put.
                                                {"SYNC_KEY", Value(4.0e9)},
                                                {"DEVICESTATUS_KEY", Value(std::int64_t{1})}},
                                     "AINFO");
        store.flush();
    }

    PersistentDataOptions storeOptions() const {
        PersistentDataOptions o;
        o.appName = "KavloService";
        o.filePath = root_.under("/Library/Kavlo/Service/kavlo_service.data").string();
        o.keychainDirectory = root_.under("/Library/Kavlo/Keychains").string();
        o.keychainPassword = "test-keychain-password";
        return o;
    }

    void startService(const char* program = nullptr) {
        test::ServiceProcessOptions options;
        options.host = &host_;
        options.env = test::serviceEnvironment({.root = root_.path(), .fixtures = fixtures()});
        options.argv = {
            (test::ServiceProcess::builtService().parent_path() / (program ? program : edition().program)).string()};
        service_ = std::make_unique<test::ServiceProcess>();
        ASSERT_TRUE(service_->start(std::move(options))) << service_->error();
    }

    std::unique_ptr<Client> connect() { return test::connectControl(host_); }
    // A connection that has passed "initialize".
    std::unique_ptr<Client> session() {
        auto c = connect();
        EXPECT_TRUE(c->ok());
        Reply r = c->exchange(bare("initialize"));
        EXPECT_EQ(r.status, 200) << r.header << r.body;
        return c;
    }

    test::TestHost host_;
    test::TempRoot root_;
    std::unique_ptr<test::ServiceProcess> service_;
};

const Value kSucceeded(Dictionary{{"message", Value("Command Succeeded")}, {"code", Value("0")}});

void expectFailure(const Reply& r, const std::string& code, const std::string& message, const std::string& domain) {
    ASSERT_FALSE(r.closed) << "closed instead of error " << code;
    EXPECT_EQ(r.status, 500) << r.header;
    EXPECT_EQ(r.header.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << r.header;
    ASSERT_TRUE(r.response()) << r.body;
    Dictionary e{{"code", Value(code)}, {"message", Value(message)}};
    if (!domain.empty()) e["domain"] = Value(domain);
    EXPECT_EQ(*r.response(), Value(Dictionary{{"error", Value(e)}})) << r.body;
}

TEST_P(ControlInterfaceBlackBoxTest, EveryRowOfTheFailureTableOverTCP) {
    startService();
    struct Case {
        const char* what;
        bool initializeFirst;
        std::string bytes;
        const char* code;  // nullptr: closed without a reply
    };
    const std::string status = xmlBody({});
    // A newer command's name: refused by the newer service's token check, closed by the older.
    const char* newerCommand = edition().newerCommands ? "202" : nullptr;
    const Case cases[] = {
        {"first request not initialize", false, request("status", status), nullptr},
        {"first request keepalive", false, bare("keepalive"), nullptr},
        {"command not in the table", true, request("statusx", status), nullptr},
        {"Content-Length not a number", true, "GET /status HTTP/1.1\r\nContent-Length: abc\r\n\r\n", nullptr},
        {"command without a body", true, bare("status"), nullptr},
        {"zero-length body", true, request("status", ""), nullptr},
        {"chunked body", true, "GET /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", nullptr},
        {"Content-Length -1", true, "GET /status HTTP/1.1\r\nContent-Length: -1\r\n\r\n", nullptr},
        {"body not a plist", true, request("status", "not a property list"), "200"},
        {"request holds text", true, request("status", PropertyList::toXML(Value(Dictionary{{"request", Value("x")}}))),
         "200"},
        {"top level an array", true, request("status", PropertyList::toXML(Value(Array{}))), "200"},
        {"token check refused", true, request("notifierstate", xmlBody({{"show", Value(false)}})), "202"},
        {"addchild without the token", true, request("addchild", xmlBody({{"name", Value("Sam")}})), newerCommand},
        {"handler error", true, request("syncnow", xmlBody({})), "101"},
        {"command not available", true, request("register", xmlBody({})), newerCommand},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = k.initializeFirst ? session() : connect();
        ASSERT_TRUE(c->ok());
        const std::size_t logged = refusals().size();
        Reply r = c->exchange(k.bytes);
        // Every refusal of the interface's own (not the account's error) leaves a line naming the
        // peer's user.
        const bool refused = !k.code || std::string(k.code) != "101";
        if (refused) {
            ASSERT_TRUE(test::eventually([&] { return refusals().size() > logged; }, std::chrono::seconds(30)))
                << log();
            EXPECT_NE(refusals().back().find("from user 0"), std::string::npos) << refusals().back();
        }
        if (!k.code) {
            EXPECT_TRUE(r.closed) << "answered: " << r.header << r.body;
            // The next round trip is served after the close was logged: a second line would be there.
            EXPECT_EQ(session()->exchange(bare("keepalive")).status, 200);
            EXPECT_EQ(refusals().size(), logged + 1) << log();
            continue;
        }
        const std::string code = k.code;
        if (code == "200" || code == "202") {
            expectFailure(r, code, "UI Interface Error", "Kavlo");
        } else {
            expectFailure(r, "101", "Missing or invalid credentials", "KavloError");
        }
        // The connection stays open after an error reply.
        Reply again = c->exchange(bare("keepalive"));
        EXPECT_EQ(again.status, 200) << again.body;
    }
}

TEST_P(ControlInterfaceBlackBoxTest, TokenRulesEnvelopeAndTwoCommandsOnOneConnection) {
    seedSignedInAccount();
    startService();
    auto c = session();
    // Two commands back to back on one connection, both answered, in order.
    ASSERT_TRUE(c->send(bare("keepalive") + request("status", xmlBody({}))));
    Reply first = c->read();
    Reply second = c->read();
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(*first.response(), Value(Dictionary{{"status", kSucceeded}})) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(*second.response()->find("status"), kSucceeded);
    EXPECT_NE(second.header.find("Content-Type: text/xml\r\n"), std::string::npos) << second.header;

    // With credentials stored the check still wants this connection's own token.
    struct Case {
        const char* what;
        std::optional<Value> user;
    };
    const Case refused[] = {
        {"no user", std::nullopt},
        {"a token this connection never got", Value(Dictionary{{"token", Value("0123456789ABCDEF0123456789ABCDEF")}})},
        {"blank token", Value(Dictionary{{"token", Value("  \t")}})},
        {"user is text", Value("token")},
    };
    std::vector<const char*> needToken = {
        "notifierstate", "autoupdatecheck", "autoupdatedownload", "senddiagnostics", "usestaging", "map", "uninstall"};
    if (edition().newerCommands) needToken.insert(needToken.end(), {"enableparentmode", "register", "addchild"});
    for (const char* command : needToken) {
        for (const auto& k : refused) {
            SCOPED_TRACE(std::string(command) + ": " + k.what);
            Dictionary params{{"show", Value(false)}, {"enabled", Value(true)},      {"send", Value(false)},
                              {"uid", Value("1000")}, {"parameter", Value("sleep")}, {"mapping", Value(Array{})}};
            if (k.user) params["user"] = *k.user;
            expectFailure(c->exchange(request(command, xmlBody(params))), "202", "UI Interface Error", "Kavlo");
        }
    }
    // Nothing was changed by the refusals: the account is still signed in, the kid still
    // mapped and redirected, not in parent mode.
    Reply st = c->exchange(request("status", xmlBody({{"macuser", Value(Dictionary{{"uid", Value("1000")}})}})));
    ASSERT_TRUE(st.response() && st.response()->find("filter")) << st.body;
    EXPECT_EQ(*st.response()->find("filter")->stringFor("filtering"), "1") << st.body;
    if (edition().newerStatusEntries) {
        EXPECT_EQ(*st.response()->find("filter")->stringFor("parentmodeenabled"), "0") << st.body;
    } else {
        EXPECT_FALSE(st.response()->find("filter")->find("parentmodeenabled")) << st.body;
    }
    EXPECT_EQ(*st.response()->find("settings")->stringFor("sendDiagnosticsEnabled"), "1");
    auto table = host_.run({"nft", "list", "table", "inet", "kavlo"});
    EXPECT_NE(table.out.find("skuid 1000"), std::string::npos) << table.out;
    ASSERT_EQ(st.status, 200);
    EXPECT_EQ(st.response()->find("sync")->find("syncInProgress"), nullptr) << st.body;
    EXPECT_EQ(*st.response()->find("settings")->stringFor("notifierEnabled"), "1");
    EXPECT_EQ(*st.response()->find("settings")->stringFor("stagingServerEnabled"), "0");
    // The account's own answer comes back as the failure reply.
    expectFailure(c->exchange(request("syncnow", xmlBody({}))), "108", "Too soon since last authentication",
                  "KavloError");
    // A sign-in without its parameters answers, it does not hang.
    expectFailure(c->exchange(request("login", xmlBody({}))), "203", "TODO", "KavloError");

    // "initialize" again: a new code from 0 to 9999.
    Reply init = c->exchange(bare("initialize"));
    ASSERT_EQ(init.status, 200);
    const std::string* code = init.response()->find("hash")->stringFor("code");
    ASSERT_TRUE(code);
    const int n = std::atoi(code->c_str());
    EXPECT_TRUE(n >= 0 && n <= 9999) << *code;
    EXPECT_EQ(*init.response()->find("status"), kSucceeded);
}

TEST_P(ControlInterfaceBlackBoxTest, HostileRequestsAreClosedOrRefusedAndTheServiceKeepsServing) {
    startService();
    auto bystander = session();  // must keep being served throughout
    std::string random(4096, '\0');
    crypto::randomBytes(reinterpret_cast<std::uint8_t*>(random.data()), random.size());
    std::string deepXml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>request</key>";
    for (int i = 0; i < 10000; ++i) deepXml += "<array>";
    for (int i = 0; i < 10000; ++i) deepXml += "</array>";
    deepXml += "</dict></plist>";
    struct Case {
        const char* what;
        std::string bytes;
        bool closes;
    };
    const Case cases[] = {
        // Only the header: the body would be 10 MiB and one byte, over the cap.
        {"body over the cap", "GET /status HTTP/1.1\r\nContent-Length: 10485761\r\n\r\n", true},
        {"Content-Length abc", "GET /status HTTP/1.1\r\nContent-Length: abc\r\n\r\n", true},
        {"Origin header", bare("keepalive", "Origin: http://localhost:60440\r\n"), true},
        {"Referer header", bare("keepalive", "Referer: http://example.com/\r\n"), true},
        {"Sec-Fetch-Site header", bare("keepalive", "Sec-Fetch-Site: cross-site\r\n"), true},
        {"outside Host", bare("keepalive", "Host: attacker.example\r\n"), true},
        {"outside absolute target", "GET http://attacker.example/keepalive HTTP/1.1\r\n\r\n", true},
        {"plist nested 10000 deep", request("status", deepXml), false},
        {"random bytes", request("status", random), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = session();
        Reply r = c->exchange(k.bytes);
        if (k.closes) {
            EXPECT_TRUE(r.closed) << "answered: " << r.header << r.body;
        } else {
            expectFailure(r, "200", "UI Interface Error", "Kavlo");
        }
        Reply alive = bystander->exchange(bare("keepalive"));
        EXPECT_EQ(alive.status, 200) << "the service stopped serving after: " << k.what;
        // And new connections are still taken.
        auto fresh = session();
        EXPECT_TRUE(fresh->ok());
    }
}

// Python's socket and plistlib drive the exchange: XML and binary bodies written by plistlib,
// every reply read by it.
constexpr const char* kPythonScript = R"PY(
request = {"request": {"macuser": {"uid": "1000"}, "hash": "anything"}}
s = socket.create_connection(("127.0.0.1", 60440))
out = [exchange(s, "initialize"),
       exchange(s, "status", plistlib.dumps(request, fmt=plistlib.FMT_XML)),
       exchange(s, "status", plistlib.dumps(request, fmt=plistlib.FMT_BINARY)),
       exchange(s, "senddiagnostics", plistlib.dumps({"request": {"send": False}}, fmt=plistlib.FMT_BINARY))]
print(json.dumps(out, default=str))
)PY";

TEST_P(ControlInterfaceBlackBoxTest, PythonPlistlibReadsTheRepliesAndWritesBothBodyForms) {
    seedSignedInAccount();
    startService();
    auto result = host_.run({"python3", "-c", std::string(test::kControlExchangePython).append(kPythonScript)});
    ASSERT_TRUE(result.succeeded()) << result.describe();
    auto parsed = Json::parse(result.out);
    ASSERT_TRUE(parsed) << result.out;
    const Array* replies = parsed.value.asArray();
    ASSERT_TRUE(replies && replies->size() == 4) << result.out;

    const Value& init = (*replies)[0];
    EXPECT_EQ(init.integerFor("status"), 200);
    const Value* initResponse = init.find("plist")->find("response");
    EXPECT_EQ(*initResponse->find("status"), kSucceeded);
    EXPECT_NE(initResponse->find("hash")->stringFor("code"), nullptr);

    const Value& xml = (*replies)[1];
    const Value& binary = (*replies)[2];
    ASSERT_EQ(xml.integerFor("status"), 200) << result.out;
    // Both bodies name the same account; what depends on it must read the same. (Other parts of
    // the status, such as connectivity, may change between the two calls while the service starts.)
    ASSERT_EQ(binary.integerFor("status"), 200) << result.out;
    const Value* binaryResponse = binary.find("plist")->find("response");
    ASSERT_TRUE(binaryResponse && binaryResponse->find("filter")) << result.out;
    EXPECT_EQ(*binaryResponse->find("status"), kSucceeded) << result.out;
    EXPECT_EQ(*binaryResponse->find("filter"), *xml.find("plist")->find("response")->find("filter"))
        << "binary and XML bodies read differently: " << result.out;
    const Value& r = *xml.find("plist")->find("response");
    EXPECT_EQ(*r.find("status"), kSucceeded);

    const Value& f = *r.find("filter");
    Dictionary expectedFilter{
        {"kavlodriverstatus", Value(std::int64_t{0})},
        {"filtering", Value("1")},
        {"profile", Value("Robin")},
        {"networkexempted", Value("0")},
        {"hotspot", Value("0")},
        // A signed-in, registered account is at the end of its sign-in.
        {"loginprogress", Value(std::int64_t{100})},
    };
    if (edition().newerStatusEntries) {
        expectedFilter["profileImageURL"] = Value("https://pictures.example/robin.png");
        expectedFilter["parentmodeenabled"] = Value("0");
    }
    EXPECT_EQ(f, Value(expectedFilter)) << result.out;

    const Value& s = *r.find("sync");
    for (const char* key : {"synctime", "code", "message", "currentloginstatus", "currentdevicestatus", "persist"}) {
        EXPECT_NE(s.find(key), nullptr) << key << " missing: " << result.out;
    }
    EXPECT_EQ(*s.stringFor("code"), "0");
    EXPECT_EQ(*s.stringFor("message"), "Successful");
    EXPECT_EQ(s.integerFor("currentloginstatus"), 4);
    EXPECT_EQ(s.integerFor("currentdevicestatus"), 1);
    EXPECT_EQ(*s.stringFor("persist"), "0");

    const Value& t = *r.find("settings");
    for (const char* key : {"notifierEnabled", "checkUpdatesEnabled", "downloadUpdatesEnabled",
                            "sendDiagnosticsEnabled", "stagingServerEnabled"}) {
        ASSERT_NE(t.stringFor(key), nullptr) << key << " missing: " << result.out;
        EXPECT_TRUE(*t.stringFor(key) == "1" || *t.stringFor(key) == "0") << key;
    }
    EXPECT_NE(r.find("update"), nullptr);

    // A needs-token command from plistlib's binary form reaches the token check.
    const Value& refused = (*replies)[3];
    EXPECT_EQ(refused.integerFor("status"), 500);
    EXPECT_EQ(*refused.find("plist")->find("response")->find("error"),
              Value(Dictionary{
                  {"code", Value("202")}, {"message", Value("UI Interface Error")}, {"domain", Value("Kavlo")}}));
}

// The two editions share the store: each starts on a record the other wrote (and writes it in
// its own form) and filters the mapped child, and the first one starts on it again.
TEST_P(ControlInterfaceBlackBoxTest, AStoreWrittenByOneEditionServesTheOther) {
    seedSignedInAccount();
    const auto mappedAndFiltered = [&](const char* program) {
        SCOPED_TRACE(program);
        startService(program);
        auto c = session();
        Reply st = c->exchange(request("status", xmlBody({{"macuser", Value(Dictionary{{"uid", Value("1000")}})}})));
        ASSERT_EQ(st.status, 200) << st.body;
        ASSERT_TRUE(st.response() && st.response()->find("filter")) << st.body;
        EXPECT_EQ(*st.response()->find("filter")->stringFor("filtering"), "1") << st.body;
        EXPECT_EQ(*st.response()->find("filter")->stringFor("profile"), "Robin") << st.body;
        auto table = host_.run({"nft", "list", "table", "inet", "kavlo"});
        EXPECT_NE(table.out.find("skuid 1000"), std::string::npos) << table.out;
        auto result = service_->stop();
        EXPECT_TRUE(result.succeeded()) << result.describe();
        EXPECT_TRUE(test::noSanitizerReport(result)) << result.err;
        service_.reset();
    };
    mappedAndFiltered(edition().program);
    {
        // The first edition wrote the record at its start (the mapping took the account's UUID).
        PersistentData store(storeOptions());
        auto record = store.secureDictionaryForKey("AINFO");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->count("FIDNAMEMAP_KEY") == 1, edition().writesLevelMap);
        EXPECT_EQ(record->count("UUIDMAP_KEY"), 1u);
    }
    mappedAndFiltered(edition().otherProgram);
    mappedAndFiltered(edition().program);
}

INSTANTIATE_TEST_SUITE_P(Editions, ControlInterfaceBlackBoxTest, ::testing::Values(kDravik, kSorvel),
                         [](const ::testing::TestParamInfo<EditionUnderTest>& info) { return info.param.name; });

}  // namespace
