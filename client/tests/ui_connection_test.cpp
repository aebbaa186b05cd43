// UIConnection against a scripted control server on a loopback port: the request format, the
// queue and its local checks, the 201 rule, reply errors, replies that are garbage, too long or
// never come, the keep-alive on a manual clock, and the close.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "client/UIConnection.h"
#include "client/UIErrors.h"
#include "client/UIServiceCommands.h"
#include "client/tests/UITestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/RefusedPort.h"
#include "tests/support/Strict.h"

using namespace kavlo;
using namespace kavlo::ui;
using namespace kavlo::ui::test;

namespace {

constexpr const char* kHash = "HASH123456";

Dictionary tokenUser(const std::string& token) { return Dictionary{{"token", Value(token)}}; }

class UIConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<UIConnection> connect(ScriptedControlServer& server,
                                          const UICommandTable& table = UICommandTable::kavloForMac()) {
        UIConnectionOptions options;
        options.commands = &table;
        options.hashPlaceholder = kHash;
        options.mainQueue = main_;
        options.clock = clock_;
        options.expectedServiceOwner = ::getuid();  // the scripted server runs as this test
        return UIConnection::initWithHostName("127.0.0.1", server.port(), recorder_, main_, options);
    }
    // Sends and waits for this command's completion; returns it.
    Recorder::Outcome roundTrip(UIConnection& c, int command, std::optional<Dictionary> params = std::nullopt) {
        const std::string label = "rt" + std::to_string(++roundTrips_);
        c.sendCommand(command, std::move(params), recorder_->completion(label));
        auto outcome = recorder_->waitForLabel(label);
        // Every completion runs on the executor the caller gave (a GUI thread in the apps).
        EXPECT_TRUE(outcome.onExpectedExecutor) << label;
        return outcome;
    }
    void SetUp() override { recorder_->expectedExecutor = main_; }

    std::shared_ptr<DispatchQueue> main_ = DispatchQueue::create("TestMain");
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    int roundTrips_ = 0;
};

// Initialize answered, every other command answered {} with its name.
ScriptedControlServer::Answer echoScript(const ScriptedRequest& r) {
    if (r.command == "initialize") return {initializeReply()};
    if (r.command == "login") return {okReply(Dictionary{{"user", Value(tokenUser("TOKEN-1"))}})};
    return {okReply(Dictionary{{"command", Value(r.command)}})};
}

TEST_F(UIConnectionTest, RequestFormatAndACommandQueuedWhileOpeningGoesOutWithoutChecks) {
    std::atomic<bool> queued{false};
    ScriptedControlServer server([&](const ScriptedRequest& r) {
        if (r.command == "initialize") {
            EXPECT_TRUE(waitUntil([&] { return queued.load(); }));
        }
        return echoScript(r);
    });
    auto c = connect(server);
    // Given before "initialize" is answered: no token is held and "status" requires one, yet it
    // is queued behind "initialize" and sent.
    c->sendCommand(kStatusCommand, Dictionary{{"macuser", Value(Dictionary{{"uid", Value("501")}})}},
                   recorder_->completion("status"));
    queued = true;
    ASSERT_TRUE(recorder_->waitFor(1));
    auto status = recorder_->at(0);
    ASSERT_FALSE(status.error) << status.error->code;
    EXPECT_EQ(*status.response, (Dictionary{{"command", Value("status")}}));
    EXPECT_EQ(c->hashCount(), 42);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // "initialize" with no token held: no body, no Content-Length, only Accept.
    EXPECT_EQ(requests[0].head, "GET /initialize HTTP/1.1\r\nAccept: text/xml\r\n\r\n");
    EXPECT_EQ(requests[0].body, "");
    const std::string expectedBody = PropertyList::toXML(
        Value(Dictionary{{"request", Value(Dictionary{{"hash", Value(kHash)},
                                                      {"macuser", Value(Dictionary{{"uid", Value("501")}})}})}}));
    EXPECT_EQ(requests[1].head, "GET /status HTTP/1.1\r\nContent-Length: " + std::to_string(expectedBody.size()) +
                                    "\r\nAccept: text/xml\r\n\r\n");
    EXPECT_EQ(requests[1].body, expectedBody);

    // Idle and initialized, still no token: "status" and "map" are refused at once and nothing
    // is written; "syncnow" needs no token and goes out.
    c->sendCommand(kStatusCommand, std::nullopt, recorder_->completion("status-idle"));
    c->sendCommand(kMapCommand, std::nullopt, recorder_->completion("map-idle"));
    c->sendCommand(kSyncNowCommand, std::nullopt, recorder_->completion("syncnow"));
    ASSERT_TRUE(recorder_->waitFor(4));
    EXPECT_EQ(codeOf(recorder_->at(1).error), uierror::kNoLoginToken);
    EXPECT_EQ(recorder_->at(1).error->domain, kUIErrorDomain);
    EXPECT_EQ(codeOf(recorder_->at(2).error), uierror::kNoLoginToken);
    EXPECT_FALSE(recorder_->at(3).error);
    requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].command, "syncnow");
}

TEST_F(UIConnectionTest, TheTokenOfALoginReplyIsHeldAndAddedWhereTheTableSaysSo) {
    std::atomic<int> logins{0};
    ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
        if (r.command == "initialize") return {initializeReply()};
        // The second login's reply carries no token: the first one stays in force.
        if (r.command == "login") {
            return {++logins == 1 ? okReply(Dictionary{{"user", Value(tokenUser("TOKEN-1"))}}) : okReply({})};
        }
        return {okReply({})};
    });
    auto c = connect(server);
    ASSERT_FALSE(
        roundTrip(*c, kLoginCommand, Dictionary{{"user", Value(Dictionary{{"email", Value("a@b.c")}})}}).error);
    EXPECT_EQ(c->loginToken(), "TOKEN-1");
    ASSERT_FALSE(
        roundTrip(*c, kLoginCommand, Dictionary{{"user", Value(Dictionary{{"email", Value("a@b.c")}})}}).error);
    EXPECT_EQ(c->loginToken(), "TOKEN-1");
    // A caller's own "user" is replaced by the token.
    ASSERT_FALSE(roundTrip(*c, kStatusCommand, Dictionary{{"user", Value("mine")}, {"x", Value("1")}}).error);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The login request never carries the token, even while one is held.
    EXPECT_EQ(requests[2].params(),
              (Dictionary{{"hash", Value(kHash)}, {"user", Value(Dictionary{{"email", Value("a@b.c")}})}}));
    EXPECT_EQ(requests[3].params(),
              (Dictionary{{"hash", Value(kHash)}, {"user", Value(tokenUser("TOKEN-1"))}, {"x", Value("1")}}));
}

// The five applications' tables as their builds list them, checked on the wire: which
// requests carry "hash" and the token, which commands are refused without a token, which reply
// the token comes from, and that an index outside the table builds nothing.
TEST_F(UIConnectionTest, EachApplicationsCommandTableOnTheWire) {
    struct Build {
        const UICommandTable* table;
        std::vector<std::string> names;
        std::set<std::string> tokenAdded, tokenRequired;
        std::string tokenFrom;
        bool replyDomain;
    };
    const std::vector<std::string> notifier = {"initialize", "login",   "map",         "status",
                                               "keepalive",  "syncnow", "updatecheck", "opendashboard"};
    const Build builds[] = {
        {&UICommandTable::kavloForMac(),
         {"initialize", "login", "firstlogin", "migratelogin", "register", "map", "status", "keepalive", "syncnow",
          "updatecheck", "notifierstate", "autoupdatecheck", "autoupdatedownload", "senddiagnostics", "usestaging",
          "uninstall", "enableparentmode", "resetpassword", "addchild"},
         {"initialize", "register", "map", "status", "keepalive", "notifierstate", "autoupdatecheck",
          "autoupdatedownload", "senddiagnostics", "usestaging", "uninstall", "enableparentmode", "resetpassword",
          "addchild"},
         {"map", "status", "uninstall", "addchild"},
         "login",
         true},
        {&UICommandTable::kavloSorvelForMac(),
         {"initialize", "login", "map", "status", "keepalive", "syncnow", "updatecheck", "notifierstate",
          "autoupdatecheck", "autoupdatedownload", "senddiagnostics", "usestaging", "uninstall"},
         {"initialize", "map", "status", "keepalive", "notifierstate", "autoupdatecheck", "autoupdatedownload",
          "senddiagnostics", "usestaging", "uninstall"},
         {"map", "status", "uninstall"},
         "login",
         true},
        {&UICommandTable::kavloNotifier(),
         notifier,
         {"map", "status", "updatecheck", "opendashboard"},
         {"map"},
         "login",
         false},
        {&UICommandTable::kavloSorvelNotifier(),
         {notifier.begin(), notifier.end() - 1},
         {"map", "status", "updatecheck"},
         {"map"},
         "login",
         false},
        {&UICommandTable::horalux(),
         {"initialize", "login", "map", "status", "keepalive", "syncnow", "updatecheck", "opendashboard",
          "requestgracetime", "getdashboardurl"},
         {"map", "status", "updatecheck", "opendashboard"},
         {"map"},
         "login",
         false},
    };
    for (const Build& b : builds) {
        SCOPED_TRACE(std::string(b.table->name()));
        ASSERT_EQ(b.table->size(), b.names.size());
        EXPECT_EQ(b.table->keepAliveCommand(), b.table->indexOf("keepalive"));
        EXPECT_EQ(b.table->errorDomainFromReply(), b.replyDomain);
        ScriptedControlServer server(echoScript);
        auto c = connect(server, *b.table);
        const int n = static_cast<int>(b.names.size());
        // Outside the table: code 5, while opening (no checks) and when idle.
        c->sendCommand(n, std::nullopt, recorder_->completion("outside"));
        EXPECT_EQ(codeOf(recorder_->waitForLabel("outside").error), uierror::kRequestNotBuilt);
        EXPECT_EQ(codeOf(roundTrip(*c, 0).error), 0);
        EXPECT_EQ(codeOf(roundTrip(*c, n).error), uierror::kRequestNotBuilt);
        EXPECT_EQ(codeOf(roundTrip(*c, -1).error), uierror::kRequestNotBuilt);
        // Before any login: the commands that require a token are refused.
        for (int i = 0; i < n; ++i) {
            if (b.names[i] == "login") continue;
            auto o = roundTrip(*c, i, Dictionary{{"p", Value("1")}});
            EXPECT_EQ(codeOf(o.error), b.tokenRequired.count(b.names[i]) ? uierror::kNoLoginToken : 0) << b.names[i];
        }
        ASSERT_FALSE(roundTrip(*c, b.table->indexOf(b.tokenFrom), Dictionary{{"p", Value("1")}}).error);
        ASSERT_EQ(c->loginToken(), "TOKEN-1");
        const std::size_t sentBefore = server.requests().size();
        for (int i = 0; i < n; ++i) ASSERT_FALSE(roundTrip(*c, i, Dictionary{{"p", Value("1")}}).error) << b.names[i];
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), sentBefore + static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const ScriptedRequest& r = requests[sentBefore + static_cast<std::size_t>(i)];
            SCOPED_TRACE(b.names[i]);
            EXPECT_EQ(r.command, b.names[i]);
            const auto params = r.params();
            ASSERT_TRUE(params);
            const bool hashExpected = b.names[i] != "initialize" && b.names[i] != "keepalive";
            EXPECT_EQ(params->count("hash"), hashExpected ? 1u : 0u);
            const bool tokenExpected = b.tokenAdded.count(b.names[i]) > 0;
            EXPECT_EQ(params->count("user") ? Value(params->at("user")) : Value(),
                      tokenExpected ? Value(tokenUser("TOKEN-1")) : Value());
        }
    }
}

TEST_F(UIConnectionTest, A201IsAnsweredOnceByAFreshInitializeAndTheSameRequest) {
    std::atomic<int> statusSeen{0};
    ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
        if (r.command == "initialize") return {initializeReply(std::to_string(100 + static_cast<int>(statusSeen)))};
        if (r.command == "login") return {okReply(Dictionary{{"user", Value(tokenUser("TOKEN-1"))}})};
        const Dictionary rejected{{"code", Value("201")}, {"message", Value("bad hash")}, {"domain", Value("Kavlo")}};
        if (r.command == "status")
            return {++statusSeen == 1 ? errorReply(rejected) : okReply({{"second", Value("1")}})};
        return {errorReply(rejected)};  // "syncnow": always 201
    });
    auto c = connect(server);
    ASSERT_FALSE(roundTrip(*c, kLoginCommand, Dictionary{}).error);
    auto status = roundTrip(*c, kStatusCommand, Dictionary{{"x", Value("1")}});
    ASSERT_FALSE(status.error) << status.error->code;
    EXPECT_EQ(*status.response, (Dictionary{{"second", Value("1")}}));
    EXPECT_EQ(c->hashCount(), 101);
    // A second 201 for the same command reaches its completion.
    auto sync = roundTrip(*c, kSyncNowCommand);
    EXPECT_EQ(codeOf(sync.error), 201);
    EXPECT_EQ(sync.error->domain, "Kavlo");

    auto requests = server.requests();
    std::vector<std::string> commands;
    for (const auto& r : requests) commands.push_back(r.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"initialize", "login", "status", "initialize", "status", "syncnow",
                                                  "initialize", "syncnow"}));
    // Sent again byte for byte; the fresh "initialize" carries only the held token.
    EXPECT_EQ(requests[4].head + requests[4].body, requests[2].head + requests[2].body);
    EXPECT_EQ(requests[3].params(), (Dictionary{{"user", Value(tokenUser("TOKEN-1"))}}));
}

// Replies that are answered, each with what the completion gets; the connection stays open.
TEST_F(UIConnectionTest, ReplyErrorsAndUnreadableBodiesReachTheCompletion) {
    struct Case {
        const char* what;
        std::string reply;
        const UICommandTable* table;
        std::int64_t code;
        std::string domain;
        std::string description;
        bool response;
    };
    const auto& mac = UICommandTable::kavloForMac();
    const auto& notifier = UICommandTable::kavloNotifier();
    const Case cases[] = {
        {"service error",
         errorReply({{"code", Value("202")}, {"message", Value("UI Interface Error")}, {"domain", Value("Kavlo")}}),
         &mac, 202, "Kavlo", "UI Interface Error", true},
        {"error without domain", errorReply({{"code", Value("112")}, {"message", Value("Device not registered")}}),
         &mac, 112, "KavloUI", "Device not registered", true},
        {"notifier ignores the domain", errorReply({{"code", Value("112")}, {"domain", Value("KavloError")}}),
         &notifier, 112, "KavloUI", "Unknown", true},
        {"code missing", errorReply({{"message", Value("boom")}, {"domain", Value("KavloError")}}), &mac, 7,
         "KavloError", "boom", true},
        {"code not decimal", errorReply({{"code", Value("12x")}}), &mac, 7, "KavloUI", "Unknown", true},
        {"error with status 200",
         replyWithBody(200,
                       plistText(Value(Dictionary{
                           {"response", Value(Dictionary{{"error", Value(Dictionary{{"code", Value("203")}})}})}}))),
         &mac, 203, "KavloUI", "Unknown", true},
        {"body not a property list", replyWithBody(200, "this is not a plist"), &mac, 6, "KavloUI", "", false},
        {"no response entry", replyWithBody(200, plistText(Value(Dictionary{{"answer", Value("x")}}))), &mac, 6,
         "KavloUI", "", false},
        {"response not a dictionary", replyWithBody(200, plistText(Value(Dictionary{{"response", Value("x")}}))), &mac,
         6, "KavloUI", "", false},
        {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &mac, 6, "KavloUI", "", false},
        {"status line not examined",
         replyWithBody(404, plistText(Value(Dictionary{{"response", Value(Dictionary{})}}))), &mac, 0, "", "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
            if (r.command == "initialize") return {initializeReply()};
            if (r.command == "keepalive") return {okReply({{"alive", Value("1")}})};
            return {k.reply};
        });
        auto c = connect(server, *k.table);
        const int syncnow = k.table->indexOf("syncnow");
        auto o = roundTrip(*c, syncnow);
        EXPECT_EQ(codeOf(o.error), k.code);
        if (o.error) {
            EXPECT_EQ(o.error->domain, k.domain);
            if (!k.description.empty()) {
                EXPECT_EQ(o.error->localizedDescription(), k.description);
            }
        }
        EXPECT_EQ(o.response.has_value(), k.response);
        // The next command on the same connection is answered as its own.
        auto next = roundTrip(*c, k.table->keepAliveCommand());
        EXPECT_FALSE(next.error);
        EXPECT_EQ(next.response, (Dictionary{{"alive", Value("1")}}));
        EXPECT_FALSE(c->isClosed());
    }
}

TEST_F(UIConnectionTest, ABodyOfExactlyOneMebibyteIsRead) {
    // A property list padded to 1048576 bytes exactly.
    const std::string empty = plistText(Value(Dictionary{{"response", Value(Dictionary{{"pad", Value("")}})}}));
    const std::string body = plistText(
        Value(Dictionary{{"response", Value(Dictionary{{"pad", Value(std::string(1048576 - empty.size(), 'a'))}})}}));
    ASSERT_EQ(body.size(), 1048576u);
    ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
        if (r.command == "initialize") return {initializeReply()};
        return {replyWithBody(200, body)};
    });
    auto c = connect(server);
    auto o = roundTrip(*c, kSyncNowCommand);
    ASSERT_FALSE(o.error) << o.error->code;
    EXPECT_EQ(o.response->at("pad").asString()->size(), 1048576 - empty.size());
}

// Replies that end the connection: every queued completion gets code 8 once, in queue order,
// then the delegate hears of the close once; the closed object refuses with code 2.
TEST_F(UIConnectionTest, RepliesThatCloseTheConnectionFailEveryQueuedCommandOnce) {
    std::string longHeader = "HTTP/1.1 200 OK\r\n";
    while (longHeader.size() < 4200) longHeader += "X-Filler: 0123456789012345678901234567890123456789\r\n";
    struct Case {
        const char* what;
        bool atInitialize;
        ScriptedControlServer::Answer answer;
    };
    const Case cases[] = {
        {"Content-Length over 1 MiB", false, {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"}},
        {"no Content-Length", false, {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<plist/>"}},
        {"Content-Length not a number", false, {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n"}},
        {"header over 4096 bytes", false, {longHeader}},
        {"garbage instead of a header", false, {std::string("\x01\x02\xff garbage\r\n", 13)}},
        {"the service closes mid-queue", false, ScriptedControlServer::Answer::closing()},
        {"the service closes at initialize", true, ScriptedControlServer::Answer::closing()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        recorder_ = std::make_shared<Recorder>();
        // The bad answer waits until all three commands are queued.
        std::atomic<bool> queued{false};
        ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
            if (r.command == "initialize" && !k.atInitialize) return {initializeReply()};
            EXPECT_TRUE(waitUntil([&] { return queued.load(); }));
            return k.answer;
        });
        auto c = connect(server);
        c->sendCommand(kSyncNowCommand, std::nullopt, recorder_->completion("a"));
        c->sendCommand(kUpdateCheckCommand, std::nullopt, recorder_->completion("b"));
        c->sendCommand(kStatusCommand, std::nullopt, recorder_->completion("c"));
        queued = true;
        ASSERT_TRUE(recorder_->waitFor(4));
        Recorder::drain(main_);
        auto outcomes = recorder_->outcomes();
        ASSERT_EQ(outcomes.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(outcomes[i].label, std::string(1, static_cast<char>('a' + i)));
            EXPECT_EQ(codeOf(outcomes[i].error), uierror::kConnectionClosed);
            EXPECT_EQ(outcomes[i].error->domain, kUIErrorDomain);
            EXPECT_FALSE(outcomes[i].response);
        }
        EXPECT_EQ(outcomes[3].label, "closed");
        EXPECT_TRUE(c->isClosed());
        EXPECT_EQ(codeOf(roundTrip(*c, kSyncNowCommand).error), uierror::kNotConnected);
        // The close stopped the keep-alive: nothing is scheduled any more.
        EXPECT_EQ(clock_->pendingCount(), 0u);
    }
}

// An "initialize" reply without a readable code leaves the count at -1: what was queued behind it
// goes out, and every command given on the idle connection is refused with code 3, before the
// token check and without a byte written. The connection stays open.
TEST_F(UIConnectionTest, AnInitializeReplyWithoutACodeRefusesIdleCommandsWithCode3) {
    struct Case {
        const char* what;
        std::string reply;
    };
    const Case cases[] = {
        {"no code", okReply({{"hash", Value(Dictionary{})}})},
        {"code not decimal", okReply({{"hash", Value(Dictionary{{"code", Value("4x2")}})}})},
        {"no hash", okReply({})},
        {"garbage", replyWithBody(200, "garbage")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        recorder_ = std::make_shared<Recorder>();
        std::atomic<bool> queued{false};
        ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
            if (r.command != "initialize") return echoScript(r);
            EXPECT_TRUE(waitUntil([&] { return queued.load(); }));
            return {k.reply};
        });
        auto c = connect(server);
        c->sendCommand(kSyncNowCommand, std::nullopt, recorder_->completion("queued"));
        queued = true;
        auto sent = recorder_->waitForLabel("queued");
        EXPECT_FALSE(sent.error) << codeOf(sent.error);
        EXPECT_EQ(sent.response, (Dictionary{{"command", Value("syncnow")}}));
        EXPECT_EQ(c->hashCount(), -1);
        for (int command : {kSyncNowCommand, kStatusCommand, kLoginCommand}) {
            auto o = roundTrip(*c, command);
            EXPECT_EQ(codeOf(o.error), uierror::kNoInitializeCode) << command;
            EXPECT_EQ(o.error ? o.error->domain : "", kUIErrorDomain);
        }
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_FALSE(c->isClosed());
        EXPECT_EQ(server.connections(), 1u);
    }
}

TEST_F(UIConnectionTest, AReplyThatNeverComesTimesOutAfterSixtySeconds) {
    ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
        if (r.command == "initialize") return {initializeReply()};
        return ScriptedControlServer::Answer::silence();
    });
    auto c = connect(server);
    ASSERT_FALSE(roundTrip(*c, kInitializeCommand).error);
    c->sendCommand(kSyncNowCommand, std::nullopt, recorder_->completion("waiting"));
    c->sendCommand(kUpdateCheckCommand, std::nullopt, recorder_->completion("queued"));
    ASSERT_TRUE(server.waitForRequests(3));
    clock_->advance(59);
    Recorder::drain(main_);
    EXPECT_EQ(recorder_->outcomes().size(), 1u);
    ASSERT_TRUE(recorder_->advanceUntil(*clock_, 61, 4));
    EXPECT_EQ(codeOf(recorder_->at(1).error), uierror::kConnectionClosed);
    EXPECT_EQ(codeOf(recorder_->at(2).error), uierror::kConnectionClosed);
    EXPECT_EQ(recorder_->at(3).label, "closed");
}

TEST_F(UIConnectionTest, KeepAliveEveryThirtySecondsWaitsItsTurnAndStopsAtTheClose) {
    ScriptedControlServer server([&](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
        if (r.command == "initialize") return {initializeReply()};
        if (r.command == "login") return {okReply(Dictionary{{"user", Value(tokenUser("TOKEN-1"))}})};
        if (r.command == "uninstall") return ScriptedControlServer::Answer::closing();
        return {okReply({{"command", Value(r.command)}})};
    });
    auto c = connect(server);
    ASSERT_FALSE(roundTrip(*c, kLoginCommand, Dictionary{}).error);
    clock_->advance(29);
    EXPECT_EQ(server.requests().size(), 2u);
    clock_->advance(1);
    // The keep-alive goes out; a command given now waits behind it and gets its own answer.
    auto sync = roundTrip(*c, kSyncNowCommand);
    EXPECT_EQ(sync.response, (Dictionary{{"command", Value("syncnow")}}));
    clock_->advance(30);
    ASSERT_TRUE(server.waitForRequests(5));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].command, "keepalive");
    EXPECT_EQ(requests[3].command, "syncnow");
    EXPECT_EQ(requests[4].command, "keepalive");
    // No "hash"; the token while one is held.
    EXPECT_EQ(requests[2].params(), (Dictionary{{"user", Value(tokenUser("TOKEN-1"))}}));
    // No keep-alive reply ever reached a caller.
    Recorder::drain(main_);
    EXPECT_EQ(recorder_->outcomes().size(), 2u);

    c->sendCommand(kUninstallCommand, std::nullopt, recorder_->completion("uninstall"));
    ASSERT_TRUE(recorder_->waitFor(4));
    EXPECT_EQ(recorder_->at(3).label, "closed");
    EXPECT_EQ(clock_->pendingCount(), 0u);
    clock_->advance(120);
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(UIConnectionTest, AConnectRefusedEndsInTheDelegateAndNoCompletionIsLost) {
    kavlo::test::RefusedPort gone;
    const std::uint16_t port = gone.port();
    UIConnectionOptions options;
    options.hashPlaceholder = kHash;
    options.mainQueue = main_;
    options.clock = clock_;
    options.expectedServiceOwner = ::getuid();
    auto c = UIConnection::initWithHostName("127.0.0.1", port, recorder_, main_, options);
    // Queued while the connect is under way (8), or refused once it has failed (2): one answer.
    c->sendCommand(kSyncNowCommand, std::nullopt, recorder_->completion("queued"));
    ASSERT_TRUE(recorder_->waitFor(2));
    Recorder::drain(main_);
    auto outcomes = recorder_->outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    const auto queued = recorder_->waitForLabel("queued");
    EXPECT_TRUE(codeOf(queued.error) == uierror::kConnectionClosed || codeOf(queued.error) == uierror::kNotConnected);
    EXPECT_NE(outcomes[0].label, outcomes[1].label);
    // Refused before anything started: the delegate hears of it, nothing was queued, and a
    // command given afterwards fails with code 2.
    auto refused = UIConnection::initWithHostName("127.0.0.1", 70000, recorder_, main_, options);
    ASSERT_TRUE(recorder_->waitFor(3));
    EXPECT_EQ(recorder_->at(2).label, "closed");  // the 8 or 2 above came first either way
    EXPECT_TRUE(refused->isClosed());
    refused->sendCommand(kSyncNowCommand, std::nullopt, recorder_->completion("after"));
    EXPECT_EQ(codeOf(recorder_->waitForLabel("after").error), uierror::kNotConnected);
}

TEST_F(UIConnectionTest, WithoutTheHashSettingOnlyInitializeAndKeepAliveAreBuilt) {
    ScriptedControlServer server(echoScript);
    UIConnectionOptions options;
    options.mainQueue = main_;
    options.clock = clock_;
    options.expectedServiceOwner = ::getuid();
    auto c = UIConnection::initWithHostName("127.0.0.1", server.port(), recorder_, main_, options);
    EXPECT_FALSE(roundTrip(*c, kKeepAliveCommand).error);
    EXPECT_EQ(codeOf(roundTrip(*c, kSyncNowCommand).error), uierror::kRequestNotBuilt);
    EXPECT_EQ(
        UIConnectionOptions::fromDeployment(Deployment({{"KAVLO_UI_HASH_PLACEHOLDER", "REPLACE-ME"}})).hashPlaceholder,
        std::nullopt);
    EXPECT_EQ(UIConnectionOptions::fromDeployment(Deployment({{"KAVLO_UI_HASH_PLACEHOLDER", "H"}})).hashPlaceholder,
              "H");
}

// A listener on the control port's place run by another user, as a child squatting on the port
// would: it reports its port, accepts one connection and reports how many bytes it got.
class SquatterListener {
public:
    explicit SquatterListener(uid_t uid) {
        int portPipe[2], countPipe[2];
        if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(countPipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls in the child of a threaded process.
            if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) _exit(2);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                _exit(3);
            const std::uint16_t port = ntohs(a.sin_port);
            (void)!::write(portPipe[1], &port, sizeof port);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) _exit(4);
            const int peer = ::accept(fd, nullptr, nullptr);
            long total = 0;
            char buffer[4096];
            for (;;) {
                pollfd q{peer, POLLIN, 0};
                if (::poll(&q, 1, 5000) != 1) break;
                const ssize_t n = ::read(peer, buffer, sizeof buffer);
                if (n <= 0) break;
                total += n;
            }
            (void)!::write(countPipe[1], &total, sizeof total);
            _exit(0);
        }
        ::close(portPipe[1]);
        ::close(countPipe[1]);
        if (::read(portPipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(portPipe[0]);
        countFd_ = countPipe[0];
    }
    ~SquatterListener() {
        if (countFd_ >= 0) ::close(countFd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }
    // The bytes it received before the client closed (-1 when it never reported).
    long bytesReceived() {
        long total = -1;
        if (::read(countFd_, &total, sizeof total) != sizeof total) return -1;
        return total;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    int countFd_ = -1;
};

// On an unprivileged port anyone may listen first: the client sends nothing (not even
// "initialize") to a listener that is not the expected owner's, and every command fails with
// code 2.
TEST_F(UIConnectionTest, NothingIsSentToAPortTheExpectedOwnerDoesNotServe) {
    std::atomic<bool> anyRequest{false};
    ScriptedControlServer server([&](const ScriptedRequest& r) {
        anyRequest = true;
        return echoScript(r);
    });
    UIConnectionOptions options;
    options.hashPlaceholder = kHash;
    options.mainQueue = main_;
    options.clock = clock_;
    options.expectedServiceOwner = ::getuid() + 1;
    auto c = UIConnection::initWithHostName("127.0.0.1", server.port(), recorder_, main_, options);
    c->sendCommand(kLoginCommand,
                   Dictionary{{"user", Value(Dictionary{{"email", Value("p@x.y")}, {"passwd", Value("HASH")}})}},
                   recorder_->completion("login"));
    EXPECT_EQ(codeOf(recorder_->waitForLabel("login").error), uierror::kNotConnected);
    EXPECT_TRUE(recorder_->waitForLabel("closed").label == "closed");
    EXPECT_TRUE(c->isClosed());
    EXPECT_FALSE(anyRequest);

    // A child's listener, with the default expectation: the service is root's.
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root to listen as another user";
    SquatterListener squatter(65534);
    ASSERT_NE(squatter.port(), 0);
    UIConnectionOptions defaults;
    defaults.hashPlaceholder = kHash;
    defaults.mainQueue = main_;
    defaults.clock = clock_;
    auto toSquatter = UIConnection::initWithHostName("127.0.0.1", squatter.port(), recorder_, main_, defaults);
    toSquatter->sendCommand(
        kLoginCommand, Dictionary{{"user", Value(Dictionary{{"email", Value("p@x.y")}, {"passwd", Value("HASH")}})}},
        recorder_->completion("squatted"));
    EXPECT_EQ(codeOf(recorder_->waitForLabel("squatted").error), uierror::kNotConnected);
    EXPECT_EQ(squatter.bytesReceived(), 0);
}

// The notifiers' and the lock application's typed calls: the parameters the service reads, by
// name in each program's own table; a command its table lacks is never sent.
TEST_F(UIConnectionTest, TypedServiceCommandsSendWhatTheServiceReads) {
    auto script = [](const ScriptedRequest& r) -> ScriptedControlServer::Answer {
        if (r.command == "initialize") return {initializeReply()};
        if (r.command == "getdashboardurl") return {okReply(Dictionary{{"url", Value("tok-123")}})};
        return {okReply(Dictionary{})};
    };
    // One server per program: the scripted server serves one connection at a time.
    ScriptedControlServer notifierServer(script), lockServer(script);
    auto notifier = connect(notifierServer, UICommandTable::kavloNotifier());
    auto lock = connect(lockServer, UICommandTable::horalux());
    auto done = [&](const char* label) {
        return [this, label](OptError e) { recorder_->add(Recorder::Outcome{label, std::nullopt, std::move(e)}); };
    };
    syncNow(*notifier, done("sync"));
    updateCheck(*notifier, false, done("check"));
    updateCheck(*notifier, true, done("download"));
    openDashboard(*notifier, 1001, done("dashboard"));
    requestGraceTime(*notifier, 15, "", 1001, done("grace on the notifier"));
    std::optional<std::string> url;
    getDashboardURL(*lock, 1001, [&](std::optional<std::string> u, OptError e) {
        url = std::move(u);
        recorder_->add(Recorder::Outcome{"url", std::nullopt, std::move(e)});
    });
    requestGraceTime(*lock, 15, "please", 1001, done("grace"));
    requestGraceTime(*lock, 30, "", 1002, done("grace without a note"));
    for (const char* label : {"sync", "check", "download", "dashboard", "url", "grace", "grace without a note"}) {
        const auto outcome = recorder_->waitForLabel(label);
        EXPECT_FALSE(outcome.error) << label;
        EXPECT_TRUE(outcome.onExpectedExecutor) << label;
    }
    EXPECT_EQ(codeOf(recorder_->waitForLabel("grace on the notifier").error), uierror::kRequestNotBuilt);
    EXPECT_EQ(url, "tok-123");

    auto requests = notifierServer.requests();
    for (auto& r : lockServer.requests()) requests.push_back(std::move(r));
    auto paramsOf = [&](const std::string& command, int nth = 0) -> Dictionary {
        for (const auto& r : requests) {
            if (r.command == command && nth-- == 0) {
                Dictionary p = r.params().value_or(Dictionary{});
                p.erase("hash");
                p.erase("user");
                return p;
            }
        }
        ADD_FAILURE() << command << " #" << nth << " was not sent";
        return {};
    };
    EXPECT_EQ(paramsOf("syncnow"), Dictionary{});
    EXPECT_EQ(paramsOf("updatecheck", 0), Dictionary{});
    EXPECT_EQ(paramsOf("updatecheck", 1), (Dictionary{{"download", Value("1")}}));
    EXPECT_EQ(paramsOf("opendashboard"), (Dictionary{{"uid", Value("1001")}}));
    EXPECT_EQ(paramsOf("getdashboardurl"), (Dictionary{{"uid", Value("1001")}}));
    EXPECT_EQ(paramsOf("requestgracetime", 0),
              (Dictionary{{"uid", Value("1001")}, {"time", Value("15")}, {"notes", Value("please")}}));
    EXPECT_EQ(paramsOf("requestgracetime", 1), (Dictionary{{"uid", Value("1002")}, {"time", Value("30")}}));
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const ScriptedRequest& r) { return r.command == "requestgracetime"; }),
              2);
}

}  // namespace
