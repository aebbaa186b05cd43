// The session against the REST stand-in over HTTPS (test CA) on a test clock: every request the
// stand-in answers has passed its own envelope, token and checksum checks.

#include <gtest/gtest.h>

#include <thread>

#include "ZoltManager/Private/API.h"
#include "ZoltManager/Private/ZoltOperations.h"
#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/ZoltManager.h"
#include "ZoltManager/tests/zolt_standin_fixture.h"

namespace zolt {
namespace {

using kavlo::standin::RestStandin;
using Answer = RestStandin::Answer;
using CE = ZoltResults::CustomError;
using test::kClientKey;
using test::kEmail;
using test::kPassword;
using test::kShared;

// Rows of the operations table.
constexpr const ZoltOperation& kDeviceList = operation("listAllDevices");
constexpr const ZoltOperation& kDeviceCheckIn = operation("checkInDevice");
constexpr const ZoltOperation& kDeviceRegister = operation("registerDevice");
constexpr const ZoltOperation& kUsageUpdate = operation("updateScreentimeUsage");

using ZoltSessionTest = test::StandinTest;

TEST_F(ZoltSessionTest, LoginThenAnAuthenticatedCallOnItsToken) {
    auto answer = login();
    ASSERT_EQ(test::codeOf(answer), "000");
    EXPECT_EQ(answer.response()->responseStatus().kind(), ZoltResponse::ResponseStatus::Kind::ok);
    const auto live = standin->liveSessionTokens();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(session()->authToken(), *live.begin());
    EXPECT_EQ(session()->wsUser()->email(), kEmail);
    EXPECT_EQ(session()->wsUser()->password(), kPassword);
    EXPECT_EQ(session()->sessionUpdatedTime(), clock->wallNow());

    clock->advance(100);
    auto device = perform(kDeviceRegister, {{"device", kavlo::Dictionary{{"name", "Kid's Mac/Air"}}},
                                            {"managed_user", kavlo::Dictionary{{"uuid", ""}}},
                                            {"extra", 1}});
    EXPECT_EQ(test::codeOf(device), "000");
    auto seen = standin->received("device/register");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].token, *live.begin());
    // Keyed copy: the listed key under its wire name; unlisted keys never travel.
    EXPECT_EQ(*seen[0].request.find("device"), kavlo::Value(kavlo::Dictionary{{"name", "Kid's Mac/Air"}}));
    EXPECT_EQ(seen[0].request.find("extra"), nullptr);
    // A "000" to a session path renews the session.
    EXPECT_EQ(session()->sessionUpdatedTime(), clock->wallNow());
}

TEST_F(ZoltSessionTest, SessionlessCallGoesWithItsOneTimeTokenWhateverTheSessionAge) {
    // No login, and the session long lapsed: still sent at once, never held.
    clock->advance(5000);
    const double before = session()->sessionUpdatedTime();
    auto answer = perform(kUsageUpdate, {{"email", "kid@example.com"},
                                         {"device", kavlo::Dictionary{{"uuid", "dev-1"}}},
                                         {"managed_user", kavlo::Dictionary{{"uuid", "kid-1"}}},
                                         {"screentime_usages", kavlo::Array{kavlo::Dictionary{{"used_seconds", 60}}}},
                                         {"other", "not listed"}});
    EXPECT_EQ(test::codeOf(answer), "000");
    auto seen = standin->received("user/managed_user/screen_time/usage/update");
    ASSERT_EQ(seen.size(), 1u);
    const auto seconds = static_cast<std::int64_t>(clock->wallNow());
    EXPECT_EQ(seen[0].token, RestStandin::sessionlessToken("kid@example.com", kShared, seconds));
    const kavlo::Value* block = seen[0].request.find("Session");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->integerFor("timestamp"), seconds);
    EXPECT_EQ(*block->find("client"), kavlo::Value(manager->wsClient()->dictionary()));
    EXPECT_EQ(seen[0].request.find("Client"), nullptr);
    EXPECT_EQ(seen[0].request.find("other"), nullptr);
    EXPECT_EQ(session()->pendingCount(), 0u);
    EXPECT_EQ(standin->received("login").size(), 0u);
    // Its "000" does not renew the session.
    EXPECT_EQ(session()->sessionUpdatedTime(), before);
}

TEST_F(ZoltSessionTest, LapsedSessionLogsInAgainAndReplaysTheHeldCallsInOrder) {
    ASSERT_EQ(test::codeOf(login()), "000");
    const std::string firstToken = *session()->authToken();
    // 839 s after the last renewal the session still holds; that call renews it.
    clock->advance(839);
    ASSERT_EQ(test::codeOf(perform(kDeviceList)), "000");
    ASSERT_EQ(standin->received("login").size(), 1u);
    EXPECT_EQ(standin->received("device/list").back().token, firstToken);

    test::LogCapture log;
    setUpManager(kavlo::log::kAll);  // traces on: a new session, so log in on it
    ASSERT_EQ(test::codeOf(login()), "000");
    clock->advance(840);

    // Each held before the next is made, so the queue's order is the calls' order. The stand-in
    // answers the re-login only once all three wait.
    standin->script("login", {.answer = Answer::stall, .times = 1});
    test::Recorder recorder;
    const ZoltOperation* ops[] = {&kDeviceList, &kDeviceCheckIn, &kDeviceRegister};
    for (int i = 0; i < 3; ++i) {
        manager->perform(*ops[i],
                         kavlo::Dictionary{{"device", kavlo::Dictionary{}}, {"managed_user", kavlo::Dictionary{}}},
                         recorder.completion(i));
        ASSERT_TRUE(waitHeld(i + 1));
        // The first hold starts the re-login from the session's own strand; let it go out before
        // the next call, so the trace's order is the session's and not the threads' race.
        if (i == 0) {
            ASSERT_TRUE(standin->waitForRequests(3, std::chrono::seconds(20), "login"));
        }
    }
    EXPECT_TRUE(session()->refreshInProgress());
    EXPECT_EQ(recorder.distinct(), 0u);
    standin->releaseStalls();
    ASSERT_TRUE(recorder.waitFor(3));

    const std::string newToken = *session()->authToken();
    EXPECT_NE(newToken, firstToken);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.calls(i), 1);
        EXPECT_EQ(test::codeOf(recorder.result(i)), "000");
        auto seen = standin->received(ops[i]->path);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().token, newToken) << ops[i]->path;
    }
    EXPECT_EQ(standin->received("login").size(), 3u);  // first session, second session, re-login
    EXPECT_FALSE(session()->refreshInProgress());
    EXPECT_EQ(session()->pendingCount(), 0u);

    // The first held call started the re-login; the replays were handed out in queue order.
    std::vector<std::string> traced;
    for (const auto& line : log.lines()) {
        const std::string mark = "------Request -- ";
        auto at = line.find(mark);
        if (at == std::string::npos) continue;
        traced.push_back(line.substr(at + mark.size(), line.find(' ', at + mark.size()) - at - mark.size()));
    }
    const std::vector<std::string> expected{"login",           "device/list", "login",           "device/check-in",
                                            "device/register", "device/list", "device/check-in", "device/register"};
    EXPECT_EQ(traced, expected);
}

TEST_F(ZoltSessionTest, ExpiredOnTheServerCompletesOnceWithTheReplaysAnswer) {
    struct Case {
        const char* name;
        int hundreds;  // how many times device/list is answered "100"
        std::string finalCode;
    };
    const Case cases[] = {
        {"replay answered", 1, "000"},
        // A replay answered "100" again ends there, with that answer.
        {"replay expired again", 2, "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clearScripts();
        setUpManager(0);
        const std::size_t loginsBefore = standin->received("login").size();
        const std::size_t listsBefore = standin->received("device/list").size();
        ASSERT_EQ(test::codeOf(login()), "000");
        const std::string firstToken = *session()->authToken();
        standin->script("device/list", {.answer = Answer::code, .code = "100", .times = c.hundreds});

        test::Recorder recorder;
        manager->perform(kDeviceList, kavlo::Dictionary{}, recorder.completion(1));
        ASSERT_TRUE(recorder.waitFor(1));
        // Nothing else is owed: wait for every request the stand-in will get, then check again.
        ASSERT_TRUE(standin->waitForRequests(listsBefore + 2, std::chrono::seconds(20), "device/list"));
        EXPECT_EQ(recorder.calls(1), 1);
        EXPECT_EQ(test::codeOf(recorder.result(1)), c.finalCode);
        auto lists = standin->received("device/list");
        ASSERT_EQ(lists.size(), listsBefore + 2);
        EXPECT_EQ(lists[listsBefore].token, firstToken);
        EXPECT_EQ(lists[listsBefore + 1].token, *session()->authToken());
        EXPECT_NE(lists[listsBefore + 1].token, firstToken);
        EXPECT_EQ(standin->received("login").size(), loginsBefore + 2);
        EXPECT_FALSE(session()->refreshInProgress());
        EXPECT_EQ(session()->pendingCount(), 0u);
    }
}

TEST_F(ZoltSessionTest, ConcurrentCallsDuringAReloginEachCompleteOnce) {
    ASSERT_EQ(test::codeOf(login()), "000");
    clock->advance(840);
    standin->script("login", {.answer = Answer::stall, .times = 1});
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5;
    test::Recorder recorder;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                manager->perform(kDeviceList, kavlo::Dictionary{}, recorder.completion(t * kPerThread + i));
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(waitHeld(kThreads * kPerThread));
    ASSERT_TRUE(standin->waitForRequests(2, std::chrono::seconds(20), "login"));
    // While the re-login is under way, more calls only join the queue.
    test::Recorder late;
    manager->perform(kDeviceList, kavlo::Dictionary{}, late.completion(0));
    ASSERT_TRUE(waitHeld(kThreads * kPerThread + 1));
    standin->releaseStalls();

    ASSERT_TRUE(recorder.waitFor(kThreads * kPerThread));
    ASSERT_TRUE(late.waitFor(1));
    ASSERT_TRUE(standin->waitForRequests(kThreads * kPerThread + 1, std::chrono::seconds(20), "device/list"));
    EXPECT_TRUE(recorder.repeated().empty());
    for (int id = 0; id < kThreads * kPerThread; ++id) {
        EXPECT_EQ(recorder.calls(id), 1) << id;
        EXPECT_EQ(test::codeOf(recorder.result(id)), "000") << id;
    }
    EXPECT_EQ(late.calls(0), 1);
    EXPECT_EQ(standin->received("login").size(), 2u);  // exactly one re-login
    EXPECT_EQ(standin->received("device/list").size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
}

TEST_F(ZoltSessionTest, FailedReloginFailsEveryHeldCallOnce) {
    ASSERT_EQ(test::codeOf(login()), "000");
    standin->setPassword(kEmail, "changed elsewhere");
    clock->advance(840);
    // The re-login's answer waits until all three calls are held: a quick refusal must not end it
    // before the last call comes, which would start a second one.
    standin->script("login", {.answer = Answer::stall, .times = 1});
    test::Recorder recorder;
    for (int i = 0; i < 3; ++i) manager->perform(kDeviceList, kavlo::Dictionary{}, recorder.completion(i));
    ASSERT_TRUE(waitHeld(3));
    ASSERT_TRUE(standin->waitForRequests(2, std::chrono::seconds(20), "login"));
    standin->releaseStalls();
    ASSERT_TRUE(recorder.waitFor(3));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.calls(i), 1);
        const ZoltResults r = recorder.result(i);
        // Why it failed, and nothing of the login answer: its body is not the call's data.
        EXPECT_EQ(r.customError(), CE::loginRequired);
        EXPECT_FALSE(r.data());
        EXPECT_FALSE(r.response());
    }
    EXPECT_EQ(standin->received("device/list").size(), 0u);
    EXPECT_FALSE(session()->refreshInProgress());
    EXPECT_EQ(session()->pendingCount(), 0u);

    // Nothing is stuck: the next lapsed call starts a new re-login.
    standin->setPassword(kEmail, kPassword);
    EXPECT_EQ(test::codeOf(perform(kDeviceList)), "000");
    EXPECT_EQ(standin->received("login").size(), 3u);
}

TEST_F(ZoltSessionTest, AReloginThatTimesOutFailsTheHeldCallWithItsTimeOut) {
    ASSERT_EQ(test::codeOf(login()), "000");
    clock->advance(840);
    standin->script("login", {.answer = Answer::stall, .times = 1});
    test::Recorder recorder;
    manager->perform(kDeviceList, kavlo::Dictionary{}, recorder.completion(0));
    ASSERT_TRUE(standin->waitForRequests(2, std::chrono::seconds(20), "login"));
    EXPECT_EQ(recorder.distinct(), 0u);
    clock->advance(60);  // the re-login's own time-out
    ASSERT_TRUE(recorder.waitFor(1));
    const ZoltResults r = recorder.result(0);
    ASSERT_TRUE(r.error());
    EXPECT_EQ(r.error()->domain, kavlo::kURLErrorDomain);
    EXPECT_EQ(r.error()->code, kavlo::urlerror::kTimedOut);
    EXPECT_FALSE(r.data());
    EXPECT_EQ(recorder.calls(0), 1);
    EXPECT_TRUE(standin->received("device/list").empty());
    standin->releaseStalls();
}

TEST_F(ZoltSessionTest, WithoutCredentialsAHeldCallFailsWithLoginRequired) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::size_t listsSent;
    };
    const Case cases[] = {
        // Never logged in and lapsed: held, and no re-login can start; nothing is sent.
        {"lapsed, never logged in", [this] { clock->advance(840); }, 0},
        // Logged out: the session is still young, so the call goes with the empty token; the
        // server's "100" then finds no credentials to log in again with.
        {"logged out",
         [this] {
             ASSERT_EQ(test::codeOf(login()), "000");
             test::Recorder out;
             manager->logout(out.completion(0));
             ASSERT_TRUE(out.waitFor(1));
             ASSERT_EQ(test::codeOf(out.result(0)), "000");
             EXPECT_FALSE(session()->authToken());
             EXPECT_FALSE(session()->wsUser());
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setUpManager(0);
        const std::size_t listsBefore = standin->received("device/list").size();
        c.arrange();
        auto r = perform(kDeviceList);
        EXPECT_EQ(r.customError(), CE::loginRequired);
        EXPECT_EQ(standin->received("device/list").size(), listsBefore + c.listsSent);
        if (c.listsSent) {
            EXPECT_EQ(standin->received("device/list").back().token, "");
        }
        EXPECT_FALSE(session()->refreshInProgress());
    }
}

TEST_F(ZoltSessionTest, SignInAnswersChangeTheSessionOnlyOnSuccess) {
    struct Case {
        const char* name;
        std::optional<RestStandin::Script> script;
        kavlo::Dictionary data;
        bool tokenStored;
        bool credentialsStored;
    };
    const kavlo::Dictionary good{{"email", kEmail}, {"password", kPassword}};
    const Case cases[] = {
        {"success", std::nullopt, good, true, true},
        {"code 102", RestStandin::Script{.answer = Answer::code, .code = "102"}, good, false, false},
        {"token is a number",
         RestStandin::Script{.answer = Answer::body,
                             .body = R"({"qorResponse":{"status":{"code":"000"},"session":{"token":42}}})"},
         good, false, false},
        {"a JSON array", RestStandin::Script{.answer = Answer::body, .body = R"([{"qorResponse":{}}])"}, good, false,
         false},
        {"not JSON", RestStandin::Script{.answer = Answer::garbage}, good, false, false},
        {"password not a text",
         RestStandin::Script{.answer = Answer::body,
                             .body = R"({"qorResponse":{"status":{"code":"000"},"session":{"token":"t-1"}}})"},
         kavlo::Dictionary{{"email", kEmail}, {"password", 1234}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clearScripts();
        if (c.script) standin->script("login", *c.script);
        setUpManager(0);
        clock->advance(10);
        const double created = session()->sessionUpdatedTime();
        clock->advance(10);
        test::Recorder r;
        manager->login(c.data, r.completion(0));
        ASSERT_TRUE(r.waitFor(1));
        EXPECT_TRUE(r.result(0).data());
        EXPECT_EQ(session()->authToken().has_value(), c.tokenStored);
        EXPECT_EQ(session()->wsUser()->email().has_value(), c.credentialsStored);
        EXPECT_EQ(session()->sessionUpdatedTime(), c.tokenStored ? clock->wallNow() : created);
    }

    // A sign-up keeps token and credentials but neither renews the session nor ends a re-login.
    standin->clearScripts();
    setUpManager(0);
    const double created = session()->sessionUpdatedTime();
    clock->advance(30);
    test::Recorder r;
    manager->signup(kavlo::Dictionary{{"email", "new@example.com"}, {"password", "pw/1"}}, r.completion(0));
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_EQ(test::codeOf(r.result(0)), "000");
    EXPECT_TRUE(session()->authToken());
    EXPECT_EQ(session()->wsUser()->email(), "new@example.com");
    EXPECT_EQ(session()->sessionUpdatedTime(), created);
}

TEST_F(ZoltSessionTest, TransportAndServerFailuresReachTheCallerUnchanged) {
    struct Case {
        const char* name;
        RestStandin::Script script;
        bool stopServer;
        std::optional<std::int64_t> errorCode;  // NSURLErrorDomain
        long status;
    };
    const Case cases[] = {
        {"HTTP 500",
         {.answer = Answer::status, .httpStatus = 500, .body = R"({"error":"boom"})"},
         false,
         std::nullopt,
         500},
        {"garbage", {.answer = Answer::garbage, .body = "<html>GARBAGE-7 \x01"}, false, std::nullopt, 200},
        // A stalled answer times out on the session's clock: 60 s.
        {"stall", {.answer = Answer::stall}, false, kavlo::urlerror::kTimedOut, 0},
        {"server gone", {}, true, kavlo::urlerror::kCannotConnectToHost, 0},
    };
    ASSERT_EQ(test::codeOf(login()), "000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->script("device/list", c.script);
        if (c.stopServer) standin->stop();
        const double renewed = session()->sessionUpdatedTime();
        const std::size_t listsBefore = standin->received("device/list").size();
        test::Recorder recorder;
        manager->perform(kDeviceList, kavlo::Dictionary{}, recorder.completion(0));
        if (c.script.answer == Answer::stall) {
            ASSERT_TRUE(standin->waitForRequests(listsBefore + 1, std::chrono::seconds(20), "device/list"));
            EXPECT_EQ(recorder.distinct(), 0u);
            clock->advance(59);
            EXPECT_EQ(recorder.distinct(), 0u);
            clock->advance(1);
        }
        ASSERT_TRUE(recorder.waitFor(1));
        const ZoltResults r = recorder.result(0);
        if (c.errorCode) {
            ASSERT_TRUE(r.error());
            EXPECT_EQ(r.error()->domain, kavlo::kURLErrorDomain);
            EXPECT_EQ(r.error()->code, *c.errorCode);
            EXPECT_FALSE(r.data());
            ASSERT_TRUE(r.response());
            EXPECT_EQ(r.response()->responseStatus().kind(), ZoltResponse::ResponseStatus::Kind::none);
        } else {
            EXPECT_FALSE(r.error());
            ASSERT_TRUE(r.data());
            EXPECT_EQ(r.response()->httpStatusCode(), c.status);
            if (c.script.answer == Answer::garbage) {
                EXPECT_EQ(*r.data(), c.script.body);
            }
        }
        EXPECT_EQ(session()->sessionUpdatedTime(), renewed);
        EXPECT_EQ(session()->pendingCount(), 0u);
        standin->releaseStalls();
    }
}

TEST_F(ZoltSessionTest, SetupReplacingTheSessionLeavesCallsInFlightToTheirOwn) {
    ASSERT_EQ(test::codeOf(login()), "000");
    auto first = session();
    standin->script("device/list", {.answer = Answer::stall, .times = 1});
    test::Recorder recorder;
    manager->perform(kDeviceList, kavlo::Dictionary{}, recorder.completion(0));
    ASSERT_TRUE(standin->waitForRequests(1, std::chrono::seconds(20), "device/list"));
    setUpManager(0);
    ASSERT_NE(session(), first);
    standin->releaseStalls();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(test::codeOf(recorder.result(0)), "000");
    EXPECT_EQ(session()->authToken(), std::nullopt);

    // The replaced session logs in no more: what it would hold fails at once.
    clock->advance(840);
    test::Recorder old;
    first->makeRequest(standin->baseURL() + "device/list", nullptr, HttpMethod::post, false, old.completion(0));
    ASSERT_TRUE(old.waitFor(1));
    EXPECT_EQ(old.result(0).customError(), CE::failedToCreateRequest);
}

TEST_F(ZoltSessionTest, TracesOfASignInShowNoCredential) {
    test::LogCapture log;
    setUpManager(kavlo::log::kAll);
    ASSERT_EQ(test::codeOf(login()), "000");
    ASSERT_EQ(test::codeOf(perform(kDeviceList)), "000");
    standin->script("device/list", {.answer = Answer::garbage, .body = "<html>BYTES-OF-THE-ANSWER"});
    perform(kDeviceList);

    ASSERT_TRUE(log.find("------Request -- login"));
    ASSERT_TRUE(log.find("Response Body:"));
    ASSERT_TRUE(log.find("Error: "));
    std::vector<std::string> secrets{
        kEmail, kPassword, kClientKey, kShared, test::testSecrets().loginToken, "BYTES-OF-THE-ANSWER", "B7C19F0A3D86E"};
    for (const auto& token : standin->liveSessionTokens()) secrets.push_back(token);
    // The stand-in's login answer carries a filter token.
    const auto logins = standin->received("login");
    ASSERT_FALSE(logins.empty());
    for (const auto& line : log.lines()) {
        for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << s << " in: " << line;
        EXPECT_EQ(line.find("ft-"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zolt
