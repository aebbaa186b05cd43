// The usage upload through the web services to the REST stand-in: every counted interval
// reaches the server once, also when the first upload fails and the wall clock goes back, and
// the server's remaining time becomes the slot's allowance.

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "service/tests/ScreenTime/ScreenTimeWorld.h"
#include "service/tests/support/WebServicesWorld.h"
#include "tests/support/Eventually.h"

namespace kavlo::test {
namespace {

using Answer = standin::RestStandin::Answer;
constexpr const char* kUsagePath = "user/managed_user/screen_time/usage/update";

class ScreenTimeUploadTest : public WebServicesWorld {
protected:
    // One upload chain, to its end.
    void upload(ScreenTimeWorld& w, std::size_t requestsBefore) {
        w.st->sendScreenTimeUsageToWebservice(0);
        ASSERT_TRUE(rest->waitForRequests(requestsBefore + 1, std::chrono::seconds(20), kUsagePath));
        ASSERT_TRUE(eventually([&] { return !w.st->uploadInProgress(); }));
    }
    void count(ScreenTimeWorld& w, double seconds) {
        w.clock->advance(seconds);
        w.pass();
    }
};

TEST_F(ScreenTimeUploadTest, EachIntervalReachesTheServerOnce) {
    ASSERT_TRUE(
        rest->addChild(kParentEmail, {.uuid = kKid, .usageAnswer = Value(Dictionary{{"available_seconds", 1200}})}));
    device->setUuid(std::string("dev-1"));
    ScreenTimeWorld w(false, clock, ws);
    w.profile->setDailySchedulesInformation(weekPlan("3600"));
    w.pass();
    count(w, 30);
    count(w, 30);

    rest->script(kUsagePath, {.answer = Answer::status, .httpStatus = 500, .body = "{}", .times = 1});
    upload(w, 0);
    EXPECT_FALSE(w.st->lastSuccessfulSendDate());
    EXPECT_EQ(w.freetime(), 3540);

    // The wall clock goes back ten minutes; counting goes on from there.
    w.clock->setWallTime(w.clock->wallNow() - 600);
    w.pass();
    count(w, 30);
    upload(w, 1);
    ASSERT_TRUE(w.st->lastSuccessfulSendDate());
    EXPECT_EQ(w.freetime(), 1200);
    count(w, 30);
    upload(w, 2);
    w.st->sendScreenTimeUsageToWebservice(0);  // nothing new: no request
    w.drain();
    ASSERT_TRUE(eventually([&] { return !w.st->uploadInProgress(); }));

    const auto requests = rest->received(kUsagePath);
    ASSERT_EQ(requests.size(), 3u);
    std::map<std::pair<std::int64_t, std::int64_t>, int> accepted;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        ASSERT_TRUE(requests[i].accepted) << requests[i].rejection;
        EXPECT_EQ(*requests[i].request.find("managed_user")->stringFor("uuid"), kKid);
        for (const Value& item : *requests[i].request.arrayFor("screentime_usages")) {
            const std::int64_t start = *item.integerFor("start_time");
            const std::int64_t end = *item.integerFor("end_time");
            EXPECT_EQ(*item.integerFor("used_seconds"), end - start);
            EXPECT_LT(start, end);
            ++accepted[{start, end}];
        }
    }
    const auto t0 = static_cast<std::int64_t>(w.clock->wallNow()) - 30 - 30 + 600 - 60;
    const std::map<std::pair<std::int64_t, std::int64_t>, int> expected = {
        {{t0, t0 + 30}, 1}, {{t0 + 30, t0 + 60}, 1}, {{t0 - 540, t0 - 510}, 1}, {{t0 - 510, t0 - 480}, 1}};
    EXPECT_EQ(accepted, expected);
    // The failed upload carried the first two.
    EXPECT_EQ(requests[0].request.arrayFor("screentime_usages")->size(), 2u);
}

}  // namespace
}  // namespace kavlo::test
