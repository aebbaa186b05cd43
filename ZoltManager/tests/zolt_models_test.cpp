#include <gtest/gtest.h>

#include "ZoltManager/Models/RestEntity.h"
#include "ZoltManager/Models/WSApi.h"
#include "ZoltManager/Models/WSClient.h"
#include "ZoltManager/Models/WSUser.h"
#include "ZoltManager/Models/ZoltResponse.h"
#include "ZoltManager/Models/ZoltResults.h"

namespace zolt {
namespace {

using Kind = ZoltResponse::ResponseStatus::Kind;

TEST(ZoltModels, StatusCodesClassifyFirstMatchFirst) {
    struct Case {
        long code;
        Kind kind;
    };
    const Case
        cases[] =
            {
                {200, Kind::ok},
                {400, Kind::badRequest},
                {401, Kind::unauthorized},
                {403, Kind::forbidden},
                {404, Kind::notFound},
                {408, Kind::requestTimeout},
                {504, Kind::gatewayTimeout},  // not serverError, though in 500..599
                {500, Kind::serverError},
                {503, Kind::serverError},
                {599, Kind::serverError},
                {600, Kind::other},
                {201, Kind::other},
                {204, Kind::other},
                {302, Kind::other},
            };
    for (const Case& c : cases) {
        kavlo::URLResponse r;
        r.statusCode = c.code;
        r.headers.add("X-Count", "1");
        r.body = "kept by the results, not here";
        ZoltResponse response(r);
        EXPECT_EQ(response.responseStatus().kind(), c.kind) << c.code;
        EXPECT_EQ(response.httpStatusCode(), c.code);
        if (c.kind == Kind::other) {
            EXPECT_EQ(response.responseStatus().code(), c.code);
        }
        ASSERT_TRUE(response.headers().value("X-Count"));
        EXPECT_EQ(*response.headers().value("X-Count")->asString(), "1");
        EXPECT_TRUE(response.response()->body.empty());
    }
    ZoltResponse none{std::optional<kavlo::URLResponse>()};
    EXPECT_EQ(none.httpStatusCode(), 0);
    EXPECT_EQ(none.responseStatus().kind(), Kind::none);
    EXPECT_EQ(none.headers().totalItems(), 0u);
}

TEST(ZoltModels, LibraryErrorsCarryTheirTextsAndAreToldApartFromTransportErrors) {
    using E = ZoltResults::CustomError;
    EXPECT_EQ(ZoltResults(E::failedToCreateRequest).error()->localizedDescription(),
              "Unable to create the URLRequest object");
    EXPECT_EQ(ZoltResults(E::noInternetConnection).error()->localizedDescription(),
              "No internet connection. Try again");
    EXPECT_EQ(ZoltResults(E::other).error()->localizedDescription(), "Error");

    ZoltResults mine(E::noInternetConnection);
    EXPECT_FALSE(mine.data());
    EXPECT_FALSE(mine.response());
    EXPECT_EQ(mine.customError(), E::noInternetConnection);
    // A transport error with the same code number is not one of the library's.
    ZoltResults transport(kavlo::Error(kavlo::kURLErrorDomain, 1));
    EXPECT_EQ(transport.customError(), std::nullopt);
}

TEST(ZoltModels, RecordsAreFilledWhollyOrNotAtAll) {
    EXPECT_EQ(WSClient("id", "hash", std::nullopt).dictionary(), kavlo::Dictionary{});
    EXPECT_EQ(WSApi("2", std::nullopt).dictionary(), kavlo::Dictionary{});
    EXPECT_EQ(WSUser(std::nullopt, "pw").dictionary(), kavlo::Dictionary{});
    EXPECT_EQ(WSClient("id", "hash", "1.0").dictionary(),
              (kavlo::Dictionary{{"identity", "id"}, {"session_hash", "hash"}, {"version", "1.0"}}));
    EXPECT_EQ(WSApi("2", "5.1").dictionary(), (kavlo::Dictionary{{"version", "2"}, {"app_version", "5.1"}}));
}

TEST(ZoltModels, RestEntityIsAValueThatReplacesByKey) {
    RestEntity a;
    a.add("first", "k");
    RestEntity copy = a;
    a.add("second", "k");
    a.add(1, "other");
    EXPECT_EQ(a.totalItems(), 2u);
    EXPECT_EQ(*a.value("k")->asString(), "second");
    EXPECT_EQ(copy.totalItems(), 1u);
    EXPECT_EQ(*copy.value("k")->asString(), "first");
    EXPECT_EQ(copy.value("other"), nullptr);
}

}  // namespace
}  // namespace zolt
