#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/value/Json.h"
#include "platform/value/PropertyList.h"

using namespace kavlo;

namespace {

TEST(Error, LocalizedDescription) {
    struct Case {
        Error error;
        std::string text;
        const char* why;
    };
    Dictionary numberDescription;
    numberDescription[kLocalizedDescriptionKey] = Value(5);
    Dictionary reasonOnly;
    reasonOnly[kLocalizedFailureReasonKey] = Value("disk full");
    const std::vector<Case> cases = {
        {Error::make("KavloErrorDomain", 112, "Device not registered"), "Device not registered", "with the key"},
        {Error::make("KavloErrorDomain", 1, ""), "", "an empty description is still the description"},
        {Error(kURLErrorDomain, urlerror::kTimedOut),
         "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1001.)", "without the key"},
        {Error("KavloErrorDomain", 0), "The operation couldn\u2019t be completed. (KavloErrorDomain error 0.)",
         "code 0"},
        {Error("D", 7, numberDescription), "The operation couldn\u2019t be completed. (D error 7.)",
         "a description that is not text counts as absent"},
        {Error("D", 8, reasonOnly), "The operation couldn\u2019t be completed. (D error 8.)",
         "a failure reason is not a description"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.localizedDescription(), c.text) << c.why;

    EXPECT_EQ(Error("D", 8, reasonOnly).localizedFailureReason(), "disk full");
    EXPECT_EQ(Error::make("D", 1, "x").localizedFailureReason(), std::nullopt);
}

// The persisted form survives both serialisations the stores use.
TEST(Error, ValueRoundTrip) {
    Dictionary nested;
    nested[kLocalizedDescriptionKey] = Value("Could not connect");
    nested[kUnderlyingErrorKey] = Error(kPOSIXErrorDomain, 111).toValue();
    nested["KavloDataKey"] = Value(dict({{"error_code", "402"}, {"list", Value(Array{1, "two", true})}}));
    const std::vector<Error> errors = {
        Error("KavloErrorDomain", 0),
        Error::make("KavloErrorDomain", 204, "Command not available"),
        Error(kURLErrorDomain, urlerror::kServerCertificateUntrusted, nested),
        Error("", -9223372036854775807LL - 1),
        Error("D\u00e9j\u00e0 <&>", 9223372036854775807LL, dict({{"k", "v\nw"}})),
    };
    for (const auto& e : errors) {
        const Value v = e.toValue();
        ASSERT_TRUE(v.isDictionary());
        EXPECT_EQ(*v.stringFor("domain"), e.domain);
        EXPECT_EQ(v.integerFor("code"), e.code);
        EXPECT_EQ(Error::fromValue(v), e) << e.domain << " " << e.code;

        auto plist = PropertyList::parse(PropertyList::toXML(v));
        ASSERT_TRUE(plist) << plist.error->localizedDescription();
        EXPECT_EQ(Error::fromValue(plist.value), e) << "through XML: " << e.domain << " " << e.code;

        auto json = Json::parse(Json::serialize(v));
        ASSERT_TRUE(json) << json.error->localizedDescription();
        EXPECT_EQ(Error::fromValue(json.value), e) << "through JSON: " << e.domain << " " << e.code;
    }
    // The underlying error reads back as an error of its own.
    auto outer = Error::fromValue(Error(kURLErrorDomain, -1004, nested).toValue());
    ASSERT_TRUE(outer);
    auto inner = Error::fromValue(outer->userInfo.at(kUnderlyingErrorKey));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->domain, kPOSIXErrorDomain);
    EXPECT_EQ(inner->code, 111);
}

TEST(Error, FromValueRefusesWhatIsNoError) {
    struct Case {
        Value value;
        const char* why;
    };
    const std::vector<Case> cases = {
        {Value(), "null"},
        {Value("KavloErrorDomain"), "a string"},
        {Value(Array{Value("D"), Value(1)}), "an array"},
        {Value(dict({{"code", 1}})), "no domain"},
        {Value(dict({{"domain", "D"}})), "no code"},
        {Value(dict({{"domain", "D"}, {"code", "1"}})), "code as text"},
        {Value(dict({{"domain", 5}, {"code", 1}})), "domain not text"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error::fromValue(c.value), std::nullopt) << c.why;

    // A user info of another kind is dropped, the error kept.
    auto e = Error::fromValue(Value(dict({{"domain", "D"}, {"code", 3}, {"userInfo", "junk"}})));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Error("D", 3));
}

}  // namespace
