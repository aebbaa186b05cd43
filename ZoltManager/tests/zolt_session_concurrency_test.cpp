// The session's hold-and-replay queue under calls from several threads, against the REST
// stand-in over loopback HTTPS: answers of different requests are handled side by side on their
// strands while callers keep calling and the re-login runs. Also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZoltManager/Private/ZoltOperations.h"
#include "ZoltManager/Private/ZoltSession.h"
#include "ZoltManager/tests/zolt_standin_fixture.h"

namespace zolt {
namespace {

using kavlo::Array;
using kavlo::Dictionary;
using Answer = test::RestStandin::Answer;

constexpr const ZoltOperation& kDeviceList = operation("listAllDevices");
constexpr const ZoltOperation& kDeviceCheckIn = operation("checkInDevice");
constexpr const ZoltOperation& kUsageUpdate = operation("updateScreentimeUsage");

constexpr int kThreads = 4;
constexpr int kPerThread = 6;

class ZoltSessionConcurrencyTest : public test::StandinTest {
protected:
    // Every answer closes its connection. The replays go out about when the connections of the
    // first answers reach the stand-in's idle close, and a request on a connection the server is
    // closing that moment fails in transfer; that is the transport's, not what is tested here.
    ZoltSessionConcurrencyTest() { requestsPerConnection = 1; }
};

// The server ends the session under requests already on their way: each answered "100" is held,
// calls made meanwhile from other threads join the queue, sessionless reports go at once, and
// one re-login replays them all.
TEST_F(ZoltSessionConcurrencyTest, CallsFromSeveralThreadsAcrossAServerSideExpiryCompleteOnceAfterOneRelogin) {
    ASSERT_EQ(test::codeOf(login()), "000");
    const std::string firstToken = *session()->authToken();
    standin->expireSessions();
    standin->script("login", {.answer = Answer::stall, .times = 1});

    test::Recorder held;      // session calls: id t * kPerThread + i
    test::Recorder reported;  // one sessionless report per thread
    std::atomic<bool> callersDone{false};
    // Reads the session's state while it changes under it.
    std::thread reader([&] {
        while (!callersDone) {
            (void)session()->authToken();
            (void)session()->pendingCount();
            (void)session()->refreshInProgress();
            (void)session()->checkIfSessionValid();
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int id = t * kPerThread + i;
                if (i % 2) {
                    manager->perform(kDeviceCheckIn, Dictionary{{"uuid", "dev-" + std::to_string(id)}},
                                     held.completion(id));
                } else {
                    manager->perform(kDeviceList, {}, held.completion(id));
                }
            }
            manager->perform(kUsageUpdate,
                             Dictionary{{"email", test::kEmail},
                                        {"device", Dictionary{{"uuid", "dev-1"}}},
                                        {"managed_user", Dictionary{{"uuid", "kid-" + std::to_string(t)}}},
                                        {"screentime_usages", Array{Dictionary{{"used_seconds", 60}}}}},
                             reported.completion(t));
        });
    }
    for (auto& c : callers) c.join();
    callersDone = true;
    reader.join();

    // Every session call waits for the stalled re-login; the reports did not.
    ASSERT_TRUE(waitHeld(kThreads * kPerThread));
    ASSERT_TRUE(reported.waitFor(kThreads));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(test::codeOf(reported.result(t)), "000") << t;
    ASSERT_TRUE(standin->waitForRequests(2, std::chrono::seconds(20), "login"));
    EXPECT_TRUE(session()->refreshInProgress());
    EXPECT_EQ(held.distinct(), 0u);

    standin->releaseStalls();
    ASSERT_TRUE(held.waitFor(kThreads * kPerThread));
    EXPECT_TRUE(held.repeated().empty());
    for (int id = 0; id < kThreads * kPerThread; ++id) {
        EXPECT_EQ(held.calls(id), 1) << id;
        EXPECT_EQ(test::codeOf(held.result(id)), "000") << id;
    }
    EXPECT_EQ(standin->received("login").size(), 2u);  // exactly one re-login
    EXPECT_FALSE(session()->refreshInProgress());
    EXPECT_EQ(session()->pendingCount(), 0u);
    const std::string newToken = *session()->authToken();
    EXPECT_NE(newToken, firstToken);
    // Whatever was answered "000" went with the new token; the old one only ever got "100".
    for (const auto& r : standin->received()) {
        if (r.apiPath != kDeviceList.path && r.apiPath != kDeviceCheckIn.path) continue;
        EXPECT_EQ(r.answerCode == "000", r.token == newToken) << r.apiPath << " " << r.answerCode;
    }
}

// A re-login that fails, while calls keep arriving from several threads: each completes once,
// with the failure, and the next call starts afresh.
TEST_F(ZoltSessionConcurrencyTest, CallsFromSeveralThreadsDuringAFailingReloginEachFailOnce) {
    ASSERT_EQ(test::codeOf(login()), "000");
    standin->setPassword(test::kEmail, "changed elsewhere");
    clock->advance(840);  // the client's own lapse
    standin->script("login", {.answer = Answer::stall, .times = 1});

    test::Recorder recorder;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                manager->perform(kDeviceList, {}, recorder.completion(t * kPerThread + i));
        });
    }
    for (auto& c : callers) c.join();
    ASSERT_TRUE(waitHeld(kThreads * kPerThread));
    ASSERT_TRUE(standin->waitForRequests(2, std::chrono::seconds(20), "login"));
    standin->releaseStalls();

    ASSERT_TRUE(recorder.waitFor(kThreads * kPerThread));
    EXPECT_TRUE(recorder.repeated().empty());
    for (int id = 0; id < kThreads * kPerThread; ++id) {
        EXPECT_EQ(recorder.calls(id), 1) << id;
        EXPECT_EQ(recorder.result(id).customError(), ZoltResults::CustomError::loginRequired) << id;
    }
    EXPECT_TRUE(standin->received("device/list").empty());
    EXPECT_FALSE(session()->refreshInProgress());
    EXPECT_EQ(session()->pendingCount(), 0u);

    standin->setPassword(test::kEmail, test::kPassword);
    EXPECT_EQ(test::codeOf(perform(kDeviceList)), "000");
    EXPECT_EQ(standin->received("login").size(), 3u);
}

}  // namespace
}  // namespace zolt
