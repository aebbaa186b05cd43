// The nftables ruleset the packet-filter redirector builds: exact text for a table of inputs,
// each accepted by `nft -c` inside a private network namespace; and the redirector's rebuild
// queue and self-check against the real nft, also only inside that namespace.

#include <arpa/inet.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/redirect/PacketFilter.h"
#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestHost.h"

namespace kavlo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNatHead =
    "\tchain nat_output {\n"
    "\t\ttype nat hook output priority -100; policy accept;\n";
constexpr const char* kFilterHead =
    "\tchain filter_output {\n"
    "\t\ttype filter hook output priority 0; policy accept;\n";
constexpr const char* kFixedExemptions =
    "\t\tip daddr { 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 } return\n"
    "\t\tip6 daddr { ::1, fe80::/10, fc00::/7 } return\n";

std::uint32_t ipv4(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

IPv6Address ipv6(const char* text) {
    IPv6Address a{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

InterceptDataList standardUsers(std::initializer_list<std::int64_t> uids) {
    InterceptDataList list;
    for (auto uid : uids) {
        list.push_back({uid, 80, 60080});
        list.push_back({uid, 443, 60443});
    }
    return list;
}

struct RulesCase {
    const char* name;
    InterceptDataList users;
    InterceptDataList exemptIPs;
    std::vector<IPv6Address> exemptIPv6;
    std::string expected;  // empty: no table at all
};

std::string body(const std::string& extraExemptions, const std::string& redirects, const std::string& rejectUids) {
    std::string exemptions = std::string(kFixedExemptions) + extraExemptions;
    return std::string(kNatHead) + exemptions + redirects + "\t}\n" + kFilterHead + exemptions + "\t\tmeta skuid { " +
           rejectUids + " } udp dport 443 reject\n\t}\n";
}

std::vector<RulesCase> rulesCases() {
    const std::string std501_502 =
        "\t\tmeta skuid { 501, 502 } tcp dport 80 redirect to :60080\n"
        "\t\tmeta skuid { 501, 502 } tcp dport 443 redirect to :60443\n";
    return {
        {"TwoUsersStandardPorts", standardUsers({501, 502}), {}, {}, body("", std501_502, "501, 502")},
        {"UserListedTwiceAndUnsortedNamedOnce",
         {{502, 80, 60080}, {501, 80, 60080}, {502, 80, 60080}, {501, 443, 60443}, {502, 443, 60443}},
         {},
         {},
         body("", std501_502, "501, 502")},
        {"ExtraPortsGoToPlainListenerInListOrder",
         {{501, 80, 60080}, {501, 443, 60443}, {501, 8080, 60080}, {501, 21, 60080}},
         {},
         {},
         body("",
              "\t\tmeta skuid { 501 } tcp dport 80 redirect to :60080\n"
              "\t\tmeta skuid { 501 } tcp dport 443 redirect to :60443\n"
              "\t\tmeta skuid { 501 } tcp dport 8080 redirect to :60080\n"
              "\t\tmeta skuid { 501 } tcp dport 21 redirect to :60080\n",
              "501")},
        // An extra port 443 must not take 443 away from the TLS listener: first rule wins.
        {"FirstPairForAPortWins",
         {{501, 443, 60443}, {501, 443, 60080}},
         {},
         {},
         body("",
              "\t\tmeta skuid { 501 } tcp dport 443 redirect to :60443\n"
              "\t\tmeta skuid { 501 } tcp dport 443 redirect to :60080\n",
              "501")},
        {"ExemptAddressesSortedBeforeRedirects",
         standardUsers({501}),
         {{ipv4("203.0.113.9")}, {ipv4("10.1.2.3")}, {ipv4("203.0.113.9")}},
         {ipv6("2001:db8::1"), ipv6("2001:DB8:0:0:0:0:0:2")},
         body("\t\tip daddr { 10.1.2.3, 203.0.113.9 } return\n"
              "\t\tip6 daddr { 2001:db8::1, 2001:db8::2 } return\n",
              "\t\tmeta skuid { 501 } tcp dport 80 redirect to :60080\n"
              "\t\tmeta skuid { 501 } tcp dport 443 redirect to :60443\n",
              "501")},
        // Root (the service) is never redirected; impossible ids and ports never reach nft.
        {"RootAndInvalidEntriesSkipped",
         {{0, 80, 60080},
          {-1, 80, 60080},
          {4294967295, 80, 60080},
          {1000, 0, 60080},
          {1000, 80, 70000},
          {1000, 443, 60443},
          {4294967294, 80, 60080}},
         {{-5}, {4294967296}, {ipv4("198.51.100.1")}},
         {},
         body("\t\tip daddr { 198.51.100.1 } return\n",
              "\t\tmeta skuid { 1000 } tcp dport 443 redirect to :60443\n"
              "\t\tmeta skuid { 4294967294 } tcp dport 80 redirect to :60080\n",
              "1000, 4294967294")},
        {"NoUsersNoTable", {}, {{ipv4("203.0.113.9")}}, {}, ""},
        {"OnlyRootNoTable", standardUsers({0}), {}, {}, ""},
    };
}

void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.name; }

class RulesTest : public ::testing::TestWithParam<RulesCase> {};

TEST_P(RulesTest, BuildsExpectedTextThatNftAccepts) {
    const RulesCase& c = GetParam();
    auto built = KavloPacketFilter::buildTableBody(c.users, c.exemptIPs, c.exemptIPv6);
    std::string script = KavloPacketFilter::buildScript(c.users, c.exemptIPs, c.exemptIPv6);
    if (c.expected.empty()) {
        EXPECT_FALSE(built.has_value());
        EXPECT_EQ(script, "table inet kavlo {}\ndelete table inet kavlo\n");
    } else {
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(*built, c.expected);
        EXPECT_EQ(script, "table inet kavlo {}\ndelete table inet kavlo\ntable inet kavlo {\n" + c.expected + "}\n");
    }

    test::TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    PacketFilterOptions options;
    options.networkNamespaceFd = host.namespaceFd();
    PacketFilter filter(options);
    EXPECT_EQ(filter.check(script), std::nullopt);
    // And it really loads: the transaction works on an empty ruleset too.
    EXPECT_EQ(filter.load(script), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, RulesTest, ::testing::ValuesIn(rulesCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the redirector's queue and self-check, against nft in a namespace of the test's own ---

class PacketFilterRedirectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!host.available()) KAVLO_SKIP_MISSING() << "no test host: " << host.reason();
        PacketFilterOptions options;
        options.networkNamespaceFd = host.namespaceFd();
        filter = std::make_shared<PacketFilter>(options);
        // Without the watch, so a test can see the table gone before the self-check runs.
        KavloPacketFilterOptions o;
        o.watchRuleset = false;
        redirector = KavloPacketFilter::create(filter, clock, o);
    }

    std::string listing() { return filter->listTable("inet", "kavlo").text; }
    bool tableExists() { return filter->listTable("inet", "kavlo").exists; }

    test::TestHost host;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<PacketFilter> filter;
    std::shared_ptr<KavloPacketFilter> redirector;
};

TEST_F(PacketFilterRedirectorTest, ChangesCoalesceAndTheLastStateWins) {
    // Hold the queue so every change below lands while a rebuild is still pending.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    redirector->statusAsync([opened](std::optional<KavloDriverStatus>) { opened.wait(); });
    for (std::int64_t uid = 2001; uid <= 2020; ++uid)
        redirector->interceptUsersWithInterceptDataList(standardUsers({uid}));
    redirector->exemptDestinationIPsWithInterceptDataList({{ipv4("203.0.113.77")}});
    gate.set_value();
    redirector->waitUntilIdle();

    EXPECT_EQ(redirector->rebuildCount(), 1u);
    std::string text = listing();
    EXPECT_THAT(text, HasSubstr("meta skuid 2020 tcp dport 80 redirect to :60080"));
    EXPECT_THAT(text, HasSubstr("203.0.113.77"));
    EXPECT_THAT(text, Not(HasSubstr("2019")));
    EXPECT_EQ(redirector->status(), std::nullopt);
}

TEST_F(PacketFilterRedirectorTest, EmptyListRemovesTheTableAndNothingIsLeftToCheck) {
    redirector->interceptUsersWithInterceptDataList(standardUsers({501}));
    redirector->waitUntilIdle();
    ASSERT_TRUE(tableExists());

    redirector->interceptUsersWithInterceptDataList({});
    redirector->waitUntilIdle();
    EXPECT_FALSE(tableExists());
    EXPECT_EQ(redirector->loadedScript(), std::nullopt);

    // With nobody redirected the self-check runs nothing and puts nothing back.
    std::uint64_t before = redirector->rebuildCount();
    redirector->sync();
    EXPECT_FALSE(tableExists());
    EXPECT_EQ(redirector->rebuildCount(), before);
}

TEST_F(PacketFilterRedirectorTest, SelfCheckRestoresTheFullUnionAfterAFlush) {
    redirector->exemptDestinationIPsWithInterceptDataList({{ipv4("203.0.113.9")}});
    redirector->interceptUsersWithInterceptDataList(standardUsers({501, 502}));
    redirector->waitUntilIdle();
    const std::string before = listing();
    ASSERT_THAT(before, HasSubstr("redirect to :60443"));

    // An intact table is left alone.
    redirector->sync();
    EXPECT_EQ(listing(), before);

    ASSERT_TRUE(host.run({"nft", "flush", "ruleset"}).succeeded());
    ASSERT_FALSE(tableExists());
    redirector->sync();
    // The exemptions come back with the redirects (the whole last ruleset, not a part of it).
    EXPECT_EQ(listing(), before);

    // A table whose rules were emptied by someone else counts as lost too.
    ASSERT_TRUE(host.run({"nft", "flush", "chain", "inet", "kavlo", "nat_output"}).succeeded());
    redirector->sync();
    EXPECT_EQ(listing(), before);
}

TEST_F(PacketFilterRedirectorTest, SelfCheckIntervalFollowsTheLastRun) {
    EXPECT_EQ(redirector->nextSyncInterval(), 0);  // never run: due at once
    redirector->interceptUsersWithInterceptDataList(standardUsers({501}));
    redirector->waitUntilIdle();
    EXPECT_DOUBLE_EQ(redirector->nextSyncInterval(), 600);
    clock->advance(250);
    EXPECT_DOUBLE_EQ(redirector->nextSyncInterval(), 350);
    clock->advance(400);
    EXPECT_EQ(redirector->nextSyncInterval(), 0);
    redirector->sync();
    EXPECT_DOUBLE_EQ(redirector->nextSyncInterval(), 600);
}

TEST_F(PacketFilterRedirectorTest, ExemptProcessesChangeNothing) {
    redirector->exemptPIDsWithInterceptDataList({{1234}});
    redirector->waitUntilIdle();
    EXPECT_EQ(redirector->rebuildCount(), 0u);
    EXPECT_FALSE(tableExists());
}

TEST_F(PacketFilterRedirectorTest, AFlushByAnotherToolIsNoticedWithoutWaitingForTheSelfCheck) {
    redirector.reset();
    redirector = KavloPacketFilter::create(filter, clock);
    ASSERT_TRUE(redirector->watchingRuleset());
    redirector->interceptUsersWithInterceptDataList(standardUsers({501}));
    redirector->waitUntilIdle();
    const std::string before = listing();
    ASSERT_THAT(before, HasSubstr("redirect to :60080"));
    const auto rebuilt = redirector->rebuildCount();

    ASSERT_TRUE(host.run({"nft", "flush", "ruleset"}).succeeded());
    // The manual clock never moves: only the watch can bring it back.
    EXPECT_TRUE(test::eventually([&] { return tableExists() && listing() == before; }, std::chrono::seconds(20)));
    EXPECT_EQ(redirector->rebuildCount(), rebuilt);
    ASSERT_TRUE(host.run({"nft", "delete", "table", "inet", "kavlo"}).succeeded());
    EXPECT_TRUE(test::eventually([&] { return tableExists(); }, std::chrono::seconds(20)));
}

TEST_F(PacketFilterRedirectorTest, RetiredItRemovesTheTableAndLaterListsBringNothingBack) {
    redirector->interceptUsersWithInterceptDataList(standardUsers({501}));
    redirector->waitUntilIdle();
    ASSERT_TRUE(tableExists());
    redirector->retire();
    redirector->waitUntilIdle();
    EXPECT_FALSE(tableExists());
    redirector->interceptUsersWithInterceptDataList(standardUsers({501, 502}));
    redirector->waitUntilIdle();
    redirector->sync();
    EXPECT_FALSE(tableExists());
}

// Connections a user opened before becoming redirected are closed; what the new rules leave
// alone (another user, a private destination, another port) is not.
TEST_F(PacketFilterRedirectorTest, ConnectionsOpenedBeforeTheRedirectAreClosed) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root for uids and sock_diag";
    // A public-looking address of the namespace's own, which no table exempts.
    ASSERT_TRUE(host.run({"ip", "addr", "add", "203.0.113.5/32", "dev", "lo"}).succeeded());
    const char* listener =
        "import socket,select\n"
        "ls=[]\n"
        "for p in (80,8080):\n"
        "  s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "  s.bind(('0.0.0.0',p)); s.listen(64); ls.append(s)\n"
        "print('listening',flush=True)\n"
        "held=[]\n"
        "while True:\n"
        "  r,_,_=select.select(ls,[],[])\n"
        "  for s in r: held.append(s.accept()[0])\n";
    // Connects to each address given, says so, then reports each connection that ends.
    const char* holder =
        "import socket,select,sys\n"
        "cs={}\n"
        "for a in sys.argv[1:]:\n"
        "  h,p=a.rsplit(':',1); c=socket.create_connection((h,int(p))); cs[c]=a\n"
        "print('ready',flush=True)\n"
        "while cs:\n"
        "  r,_,_=select.select(list(cs),[],[])\n"
        "  for c in r:\n"
        "    try:\n"
        "      d=c.recv(1)\n"
        "    except OSError as e:\n"
        "      d=b''\n"
        "    print('closed',cs.pop(c),flush=True)\n";
    test::ChildOptions root;
    root.netnsFd = host.namespaceFd();
    test::ChildProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", "-c", listener}, root)) << server.error();
    ASSERT_TRUE(server.waitForOutput("listening"));

    test::ChildOptions child = root;
    child.uid = 65534;
    child.gid = 65534;
    test::ChildProcess mapped;
    ASSERT_TRUE(
        mapped.start({"/usr/bin/python3", "-c", holder, "203.0.113.5:80", "127.0.0.1:80", "203.0.113.5:8080"}, child))
        << mapped.error();
    test::ChildOptions otherUser = child;
    otherUser.uid = 65533;
    test::ChildProcess other;
    ASSERT_TRUE(other.start({"/usr/bin/python3", "-c", holder, "203.0.113.5:80"}, otherUser)) << other.error();
    ASSERT_TRUE(mapped.waitForOutput("ready"));
    ASSERT_TRUE(other.waitForOutput("ready"));

    redirector->interceptUsersWithInterceptDataList(standardUsers({65534}));
    redirector->waitUntilIdle();
    ASSERT_TRUE(tableExists());
    EXPECT_EQ(redirector->closedConnectionCount(), 1u);
    EXPECT_TRUE(mapped.waitForOutput("closed 203.0.113.5:80\n")) << mapped.outputSoFar();
    // The closing happened inside the rebuild; nothing else can follow it.
    EXPECT_THAT(mapped.outputSoFar(), Not(HasSubstr("closed 127.0.0.1:80")));
    EXPECT_THAT(mapped.outputSoFar(), Not(HasSubstr("closed 203.0.113.5:8080")));
    EXPECT_THAT(other.outputSoFar(), Not(HasSubstr("closed")));

    // The same lists again close nothing more; a new connection through the rules is the
    // proxy's business (here: nobody listens on 60080, so it fails at once).
    redirector->exemptDestinationIPsWithInterceptDataList({{ipv4("198.51.100.1")}});
    redirector->waitUntilIdle();
    EXPECT_EQ(redirector->closedConnectionCount(), 1u);
}

TEST(PacketFilterRedirectorFailure, MissingNftIsReportedAndRetriedBySelfCheck) {
    test::TestHost host;
    KAVLO_REQUIRE_TEST_HOST(host);
    PacketFilterOptions options;
    options.networkNamespaceFd = host.namespaceFd();
    options.program = "/nonexistent/nft";
    auto clock = std::make_shared<ManualClock>();
    auto redirector = KavloPacketFilter::create(std::make_shared<PacketFilter>(options), clock);

    redirector->interceptUsersWithInterceptDataList(standardUsers({501}));
    redirector->waitUntilIdle();
    auto status = redirector->status();
    ASSERT_TRUE(status.has_value()) << "a redirector whose rules never loaded must not report success";
    EXPECT_EQ(status->lastError, KavloPacketFilter::kLoadFailed);
    // The failed start does not count as a run: the self-check stays due.
    EXPECT_EQ(redirector->nextSyncInterval(), 0);

    std::promise<std::optional<KavloDriverStatus>> answered;
    redirector->statusAsync([&](std::optional<KavloDriverStatus> s) { answered.set_value(s); });
    auto asyncStatus = answered.get_future().get();
    ASSERT_TRUE(asyncStatus.has_value());
    EXPECT_EQ(asyncStatus->lastError, KavloPacketFilter::kLoadFailed);
}

}  // namespace
}  // namespace kavlo
