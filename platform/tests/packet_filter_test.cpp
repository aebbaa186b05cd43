// The nft layer: transaction texts, and load / check / list / delete against the real nft, only
// ever inside a private network namespace.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/deployment/Deployment.h"
#include "platform/redirect/PacketFilter.h"
#include "tests/support/TestHost.h"

namespace kavlo {
namespace {

using ::testing::HasSubstr;

constexpr const char* kBody =
    "\tchain out {\n"
    "\t\ttype filter hook output priority 0; policy accept;\n"
    "\t\tmeta skuid 4242 tcp dport 9 drop\n"
    "\t}\n";

TEST(PacketFilterScript, ReplaceAndDeleteAreSingleTransactions) {
    EXPECT_EQ(PacketFilter::replaceTableScript("inet", "kavlo", kBody),
              std::string("table inet kavlo {}\ndelete table inet kavlo\ntable inet kavlo {\n") + kBody + "}\n");
    EXPECT_EQ(PacketFilter::replaceTableScript("inet", "kavlo", "\tchain c {\n\t}"),
              "table inet kavlo {}\ndelete table inet kavlo\ntable inet kavlo {\n\tchain c {\n\t}\n}\n");
    EXPECT_EQ(PacketFilter::deleteTableScript("ip", "t"), "table ip t {}\ndelete table ip t\n");
}

TEST(PacketFilterScript, ProgramComesFromTheSetting) {
    EXPECT_EQ(PacketFilter::optionsFrom(Deployment{}).program, "/usr/sbin/nft");
    EXPECT_EQ(PacketFilter::optionsFrom(Deployment({{"KAVLO_NFT", "/opt/nft"}})).program, "/opt/nft");
}

TEST(PacketFilterErrors, RefusedBeforeAnythingRuns) {
    PacketFilterOptions options;
    options.program = "/nonexistent/nft";
    PacketFilter filter(options);
    // Names that would change the script's meaning never reach nft.
    for (const char* name : {"", "kavlo; flush ruleset", "Kavlo", "a b", "x\n"}) {
        auto e = filter.replaceTable("inet", name, kBody);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->code, PacketFilter::kInvalidArgument) << name;
        EXPECT_EQ(filter.deleteTable(name, "kavlo")->code, PacketFilter::kInvalidArgument) << name;
        EXPECT_EQ(filter.listTable("inet", name).error->code, PacketFilter::kInvalidArgument) << name;
    }
    auto e = filter.load("table inet t {}\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, PacketFilter::kCannotStart);
    EXPECT_EQ(e->domain, kPacketFilterErrorDomain);
}

TEST(PacketFilterErrors, NamespaceThatCannotBeEnteredRunsNothing) {
    // A descriptor that is not a network namespace: setns fails, and nft must not run in the
    // caller's (the host's) namespace instead.
    int notNamespace = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notNamespace, 0);
    PacketFilterOptions options;
    options.networkNamespaceFd = notNamespace;
    // Were it run anyway, this would show as kCannotStart, and nothing could change.
    options.program = "/nonexistent/nft";
    PacketFilter filter(options);
    auto e = filter.load("table inet kavlo_never {}\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, PacketFilter::kNamespace);
    auto listing = filter.listTable("inet", "kavlo_never");
    ASSERT_TRUE(listing.error);
    EXPECT_EQ(listing.error->code, PacketFilter::kNamespace);
    ::close(notNamespace);
}

class PacketFilterNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!host.available()) KAVLO_SKIP_MISSING() << "no test host: " << host.reason();
        PacketFilterOptions options;
        options.networkNamespaceFd = host.namespaceFd();
        filter = std::make_unique<PacketFilter>(options);
    }
    test::TestHost host;
    std::unique_ptr<PacketFilter> filter;
};

TEST_F(PacketFilterNetnsTest, ReplaceListAndDeleteLeaveOtherTablesAlone) {
    ASSERT_TRUE(host.run({"nft", "add", "table", "ip", "bystander"}).succeeded());

    EXPECT_FALSE(filter->listTable("inet", "kavlo").exists);
    EXPECT_EQ(filter->listTable("inet", "kavlo").error, std::nullopt);

    ASSERT_EQ(filter->replaceTable("inet", "kavlo", kBody), std::nullopt);
    TableListing listing = filter->listTable("inet", "kavlo");
    ASSERT_TRUE(listing.exists);
    EXPECT_THAT(listing.text, HasSubstr("meta skuid 4242 tcp dport 9 drop"));

    // Replacing swaps the contents; nothing of the old body stays.
    std::string other = "\tchain out {\n\t\ttype filter hook output priority 0; policy accept;\n\t}\n";
    ASSERT_EQ(filter->replaceTable("inet", "kavlo", other), std::nullopt);
    EXPECT_THAT(filter->listTable("inet", "kavlo").text, ::testing::Not(HasSubstr("4242")));

    ASSERT_EQ(filter->deleteTable("inet", "kavlo"), std::nullopt);
    EXPECT_FALSE(filter->listTable("inet", "kavlo").exists);
    // Deleting an absent table is done already.
    EXPECT_EQ(filter->deleteTable("inet", "kavlo"), std::nullopt);
    EXPECT_TRUE(host.run({"nft", "list", "table", "ip", "bystander"}).succeeded());
}

TEST_F(PacketFilterNetnsTest, RefusedRulesetChangesNothing) {
    ASSERT_EQ(filter->replaceTable("inet", "kavlo", kBody), std::nullopt);
    const std::string before = filter->listTable("inet", "kavlo").text;

    // The first half is valid: a transaction that fails as a whole must not apply it.
    std::string broken = PacketFilter::replaceTableScript("inet", "kavlo", "\tchain out {\n\t\tbogus rule here\n\t}\n");
    for (bool checkOnly : {true, false}) {
        auto e = checkOnly ? filter->check(broken) : filter->load(broken);
        ASSERT_TRUE(e) << checkOnly;
        EXPECT_EQ(e->code, PacketFilter::kRefused);
        EXPECT_THAT(e->localizedDescription(), HasSubstr("bogus"));
        EXPECT_EQ(filter->listTable("inet", "kavlo").text, before);
    }

    // A check of a good ruleset changes nothing either.
    EXPECT_EQ(filter->check(PacketFilter::deleteTableScript("inet", "kavlo")), std::nullopt);
    EXPECT_TRUE(filter->listTable("inet", "kavlo").exists);
}

}  // namespace
}  // namespace kavlo
