// The older control application's interface against a scripted control server: its launch
// arguments, its status record, the command names its own table sends, the token rules of that
// table, and the reconnect that only "login" makes.

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "client/SorvelUIInterface.h"
#include "client/UIErrors.h"
#include "client/tests/UITestSupport.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace kavlo;
using namespace kavlo::ui;
using namespace kavlo::ui::test;

namespace {

constexpr const char* kHash = "HASH123456";

template <class T>
T await(std::future<T>& f) {
    if (f.wait_for(kWaitLimit) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return T{};
    }
    return f.get();
}

TEST(SorvelLoginArguments, StopAtTheFirstOtherArgumentAndTakeTheHashFromStandardInput) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        std::optional<std::string> email, password;
        bool onCommandLine;
    };
    const std::vector<Case> cases = {
        {"none", {"app"}, "", std::nullopt, std::nullopt, false},
        {"-u last", {"app", "-u"}, "", std::nullopt, std::nullopt, false},
        {"both", {"app", "-u", "a@b", "-p", "-"}, "5f4d\n", "a@b", "5f4d", false},
        {"order does not matter", {"app", "-p", "-", "-u", "a@b"}, "5f4d\r\n", "a@b", "5f4d", false},
        {"stops at another argument", {"app", "-u", "a@b", "U1", "-p", "-"}, "5f4d\n", "a@b", std::nullopt, false},
        {"repeated -u replaces", {"app", "-u", "a@b", "-u", "c@d"}, "", "c@d", std::nullopt, false},
        {"empty first line", {"app", "-u", "a@b", "-p", "-"}, "\nlater\n", "a@b", std::nullopt, false},
        {"no input line", {"app", "-p", "-"}, "", std::nullopt, std::nullopt, false},
        // The credential itself on the command line is refused, an earlier one with it.
        {"hash on the command line", {"app", "-p", "-", "-p", "5f4d"}, "abc\n", std::nullopt, std::nullopt, true},
        {"second -p - reads nothing more", {"app", "-p", "-", "-p", "-"}, "one\ntwo\n", std::nullopt, "one", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream input(c.input);
        const auto args = sorvel::parseArguments(c.args, &input);
        EXPECT_EQ(args.userEmail, c.email);
        EXPECT_EQ(args.userPassword, c.password);
        EXPECT_EQ(args.passwordOnCommandLine, c.onCommandLine);
    }
}

TEST(SorvelStatusReply, FieldsTheOlderServiceGivesAndTheMigrationStatus) {
    const Dictionary reply{
        {"filter", Value(Dictionary{{"filtering", Value("0")},
                                    {"loginprogress", Value(std::int64_t{66})},
                                    {"lastsyncerrorcode", Value(std::int64_t{608})},
                                    {"networkexempted", Value("1")}})},
        {"sync", Value(Dictionary{{"syncInProgress", Value("-1")}, {"code", Value("12")}})},
        {"settings", Value(Dictionary{{"notifierEnabled", Value(true)}, {"sendDiagnosticsEnabled", Value("1")}})},
        {"migrationStatus", Value("dravik")},
    };
    auto s = sorvel::UIInterface::readStatusReply(reply);
    // Any "filtering" entry counts, "0" too.
    EXPECT_TRUE(s->filteringEnabled);
    EXPECT_TRUE(s->networkExempted);
    EXPECT_EQ(s->loginProgress, Value(std::int64_t{66}));
    EXPECT_EQ(s->lastSyncErrorCode, Value(std::int64_t{608}));
    EXPECT_EQ(s->syncInProgress, -1);
    EXPECT_EQ(s->syncStatusCode, 12);
    EXPECT_TRUE(s->notifierEnabled);
    EXPECT_TRUE(s->sendDiagnosticsEnabled);
    EXPECT_FALSE(s->checkUpdatesEnabled);
    EXPECT_EQ(s->migrationStatus, "dravik");
    EXPECT_FALSE(s->serviceVersion);

    // Asked without an account: no "filter", so nothing of it; no migration status.
    auto bare = sorvel::UIInterface::readStatusReply(Dictionary{{"sync", Value(Dictionary{})}});
    EXPECT_FALSE(bare->filteringEnabled);
    EXPECT_FALSE(bare->loginProgress);
    EXPECT_FALSE(bare->lastSyncErrorCode);
    EXPECT_FALSE(bare->migrationStatus);
    EXPECT_EQ(bare->syncInProgress, 0);
}

class SorvelUIInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) { return answer(r); });
    }
    ScriptedControlServer::Answer answer(const ScriptedRequest& r) {
        if (r.command == "initialize") {
            EXPECT_TRUE(waitUntil([&] { return !holdInitialize_.load(); }));
            return {initializeReply()};
        }
        if (r.command == "login") {
            return {okReply(
                {{"user", Value(Dictionary{{"token", Value("TOKEN-1")}})},
                 {"profiles", Value(Array{Value(Dictionary{{"identifier", Value("c1")}, {"name", Value("Robin")}})})},
                 {"mapping", Value(Array{Value(Dictionary{{"uuid", Value("U1")}, {"profileid", Value("c1")}}),
                                         Value(Dictionary{{"uuid", Value("U2")}, {"profileid", Value("gone")}})})}})};
        }
        if (r.command == "uninstall") return ScriptedControlServer::Answer::closing();
        if (r.command == "usestaging") {
            return {errorReply({{"code", Value("202")}, {"message", Value("refused")}, {"domain", Value("Kavlo")}})};
        }
        if (r.command == "status") {
            return {okReply({{"filter", Value(Dictionary{{"loginprogress", Value(std::int64_t{100})}})},
                             {"migrationStatus", Value("Dravik")}})};
        }
        return {okReply({})};
    }
    std::shared_ptr<sorvel::UIInterface> makeInterface() {
        UIInterfaceOptions options;
        options.host = "127.0.0.1";
        options.port = server_->port();
        options.connection.hashPlaceholder = kHash;
        options.connection.mainQueue = main_;
        options.connection.expectedServiceOwner = ::getuid();
        // Whatever table is asked for, the older one is used.
        options.connection.commands = &UICommandTable::kavloForMac();
        return sorvel::UIInterface::create(options);
    }
    OptError login(sorvel::UIInterface& ui, KavloMapping* mapping = nullptr) {
        std::promise<OptError> done;
        auto f = done.get_future();
        EXPECT_TRUE(ui.loginWithEmail("parent@example.com", "5f4d", [&](auto profiles, auto m, OptError e) {
            EXPECT_TRUE(main_->isCurrent());
            if (!e) {
                EXPECT_EQ(profiles.size(), 1u);
            }
            if (mapping) *mapping = m;
            done.set_value(std::move(e));
        }));
        return await(f);
    }
    std::pair<std::shared_ptr<sorvel::KavloFilterStatus>, OptError> status(sorvel::UIInterface& ui, std::int64_t uid,
                                                                           bool* synchronous = nullptr) {
        std::promise<std::pair<std::shared_ptr<sorvel::KavloFilterStatus>, OptError>> done;
        auto f = done.get_future();
        ui.statusWithUID(uid, [&](auto s, OptError e) { done.set_value({s, std::move(e)}); });
        if (synchronous) *synchronous = f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return await(f);
    }
    OptError errorOf(const std::function<void(sorvel::UIInterface::ErrorCompletion)>& op, bool* synchronous = nullptr) {
        std::promise<OptError> done;
        auto f = done.get_future();
        op([&](OptError e) { done.set_value(std::move(e)); });
        if (synchronous) *synchronous = f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return await(f);
    }

    std::shared_ptr<DispatchQueue> main_ = DispatchQueue::create("TestMain");
    std::atomic<bool> holdInitialize_{false};
    std::unique_ptr<ScriptedControlServer> server_;
};

TEST_F(SorvelUIInterfaceTest, StartUpStatusGoesBehindInitializeButLaterOnesNeedTheToken) {
    // Given while "initialize" is in flight, the first status is not checked for the token.
    holdInitialize_ = true;
    auto ui = makeInterface();
    std::promise<std::shared_ptr<sorvel::KavloFilterStatus>> first;
    auto f = first.get_future();
    ui->statusWithUID(1000, [&](auto s, OptError e) {
        EXPECT_FALSE(e);
        first.set_value(s);
    });
    holdInitialize_ = false;
    auto s = await(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->loginProgress, Value(std::int64_t{100}));
    EXPECT_EQ(s->migrationStatus, "Dravik");  // unchanged, case and all

    // Once idle, the table's rule holds: no token, no "status".
    EXPECT_EQ(codeOf(status(*ui, 1000).second), uierror::kNoLoginToken);

    KavloMapping mapping;
    ASSERT_FALSE(login(*ui, &mapping));
    // A pair naming a profile the reply does not list is dropped.
    ASSERT_EQ(mapping.size(), 1u);
    EXPECT_EQ(mapping.at("U1")->kavloProfile->identifier, "c1");
    EXPECT_FALSE(status(*ui, 0).second);

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].command, "status");
    EXPECT_EQ(requests[1].params(),
              (Dictionary{{"hash", Value(kHash)}, {"macuser", Value(Dictionary{{"uid", Value("1000")}})}}));
    EXPECT_EQ(requests[2].command, "login");
    EXPECT_EQ(requests[3].params(),
              (Dictionary{{"hash", Value(kHash)}, {"user", Value(Dictionary{{"token", Value("TOKEN-1")}})}}));
}

TEST_F(SorvelUIInterfaceTest, EachOperationSendsItsOwnCommandFromTheOlderTable) {
    auto ui = makeInterface();
    ASSERT_FALSE(login(*ui));
    auto entry = std::make_shared<KavloProfileUID>();
    entry->kavloProfile = std::make_shared<KavloProfile>();
    entry->kavloProfile->identifier = "c1";
    entry->uid = "1001";
    struct Op {
        const char* command;
        std::function<void(sorvel::UIInterface::ErrorCompletion)> run;
        Dictionary params;  // without hash and token
        std::int64_t code;
    };
    const Value on(std::int64_t{1}), off(std::int64_t{0});
    const std::vector<Op> ops = {
        {"map",
         [&](auto d) {
             ui->updateMapping({{"U1", entry}}, d);
         },
         {{"mapping",
           Value(Array{Value(Dictionary{{"uuid", Value("U1")}, {"profileid", Value("c1")}, {"uid", Value("1001")}})})}},
         0},
        {"notifierstate", [&](auto d) { ui->setNotifierState(true, d); }, {{"show", on}}, 0},
        {"autoupdatecheck", [&](auto d) { ui->setAutoUpdateCheckState(false, d); }, {{"enabled", off}}, 0},
        {"autoupdatedownload", [&](auto d) { ui->setAutoUpdateDownloadState(true, d); }, {{"enabled", on}}, 0},
        {"senddiagnostics", [&](auto d) { ui->setSendDiagnosticsState(true, d); }, {{"send", on}}, 0},
        {"usestaging", [&](auto d) { ui->setStagingState(true, d); }, {{"enabled", on}}, 202},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.command);
        const std::size_t before = server_->requests().size();
        EXPECT_EQ(codeOf(errorOf(op.run)), op.code);
        auto requests = server_->requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().command, op.command);
        auto params = *requests.back().params();
        EXPECT_EQ(params.count("user"), 1u);  // the token goes with every one of them
        params.erase("hash");
        params.erase("user");
        EXPECT_EQ(params, op.params);
    }
}

TEST_F(SorvelUIInterfaceTest, AfterTheCloseOnlyLoginConnectsAgain) {
    auto ui = makeInterface();
    ASSERT_FALSE(login(*ui));
    auto first = ui->connection();
    // The script closes the connection on "uninstall".
    EXPECT_EQ(codeOf(errorOf([&](auto d) { ui->uninstallKavloWithCompletionHandler(d); })), uierror::kConnectionClosed);
    ASSERT_TRUE(waitUntil([&] { return ui->connection() == nullptr; }));
    const std::size_t sent = server_->requests().size();

    bool synchronous = false;
    EXPECT_EQ(codeOf(status(*ui, 1000, &synchronous).second), uierror::kConnectionClosed);
    EXPECT_TRUE(synchronous);
    const std::vector<std::function<void(sorvel::UIInterface::ErrorCompletion)>> closedOps = {
        [&](auto d) { ui->updateMapping({}, d); },
        [&](auto d) { ui->setNotifierState(true, d); },
        [&](auto d) { ui->setAutoUpdateCheckState(true, d); },
        [&](auto d) { ui->setAutoUpdateDownloadState(true, d); },
        [&](auto d) { ui->setSendDiagnosticsState(true, d); },
        [&](auto d) { ui->setStagingState(true, d); },
        [&](auto d) { ui->uninstallKavloWithCompletionHandler(d); },
    };
    for (std::size_t i = 0; i < closedOps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(codeOf(errorOf(closedOps[i], &synchronous)), uierror::kConnectionClosed);
        EXPECT_TRUE(synchronous);
    }
    EXPECT_EQ(ui->connection(), nullptr);
    EXPECT_EQ(server_->requests().size(), sent);

    ASSERT_FALSE(login(*ui));
    ASSERT_NE(ui->connection(), nullptr);
    EXPECT_NE(ui->connection(), first);
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), sent + 2);
    EXPECT_EQ(requests[sent].command, "initialize");
    EXPECT_EQ(requests[sent].connection, 1u);
    EXPECT_EQ(requests[sent + 1].command, "login");
    EXPECT_FALSE(status(*ui, 1000).second);
}

}  // namespace
