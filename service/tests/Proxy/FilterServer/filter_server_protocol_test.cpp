#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/HTTPMessage.h"
#include "common/TextForm.h"
#include "platform/accounts/LocalAccounts.h"
#include "platform/deployment/BuildInfo.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/process/Process.h"
#include "platform/value/Json.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Proxy/FilterServer/FilterServerProtocol.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"

using namespace kavlo;

namespace {

constexpr const char* kConstant = "q7Vb2LxT9mKd4RwZ";
constexpr const char* kToken = "f3a9c1d2e4b5";
constexpr const char* kDeviceId = "8E1F3C2A-5B7D-4E9F-A1C3-D5E7F9B1C3A5";
constexpr std::int64_t kChildUid = 1001;

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

HTTPMessage parse(bool request, const std::vector<std::string>& lines) {
    HTTPMessage m = request ? HTTPMessage::initEmptyRequest() : HTTPMessage::initEmptyResponse();
    for (const auto& line : lines) EXPECT_TRUE(m.appendData(line + "\r\n")) << line;
    EXPECT_TRUE(m.appendData(std::string_view("\r\n")));
    EXPECT_TRUE(m.isHeaderComplete());
    return m;
}

// What Firefox sends for a page: a path with a dot segment, so the standardised address differs
// from the target.
HTTPMessage browserRequest(const std::string& target = "/news/../sport/index.html?team=7&x=%2F") {
    HTTPMessage m =
        parse(true, {
                        "GET " + target + " HTTP/1.1",
                        "Host: www.example.org",
                        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
                        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
                        "Accept-Language: en-GB,en;q=0.5",
                        "Accept-Encoding: gzip, deflate, br",
                        "Referer: https://www.example.org/",
                        "Connection: keep-alive",
                        "Cookie: session=abc123; theme=dark",
                        "Upgrade-Insecure-Requests: 1",
                        "Sec-Fetch-Dest: document",
                    });
    m.setUid(kChildUid);
    m.setPid(4242);
    m.setProcessName(std::string("org.mozilla.firefox"));
    return m;
}

// The real account, device record and settings, without a store.
class FilterServerProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine->setOsVersion("12.4.0");
        device = std::make_shared<KavloDevice>(nullptr, machine);
        device->setUuid(std::string(kDeviceId));
        LocalAccountsSources nowhere;
        nowhere.passwdFile = "/nonexistent/passwd";
        nowhere.groupFile = "/nonexistent/group";
        user = std::make_shared<KavloUser>(device, nullptr, nullptr, nullptr, nullptr, LocalAccounts::create(nowhere),
                                           clock);
        profile = std::make_shared<KavloProfile>();
        profile->setIdentifier(std::string("child-1"));
        profile->setToken(std::string(kToken));
        user->setProfiles(KavloUser::ProfileStore{{"child-1", profile}});
        user->setMacUserProfileMap(KavloUser::UidMap{{kChildUid, "child-1"}});

        SettingsEndpoints endpoints;
        endpoints.productionFilterHost = "filter.test:8443";
        endpoints.stagingFilterHost = "filter-staging.test";
        endpoints.productionWebServiceHost = "api.test";
        endpoints.stagingWebServiceHost = "api-staging.test";
        endpoints.clientID = "client";
        settings = std::make_shared<Settings>(nullptr, nullptr, endpoints);

        FilterServerConfig config;
        config.proofConstant = kConstant;
        config.commandPseudoHost = "command.test";
        protocol = std::make_unique<FilterServerProtocol>(config, settings, user, clock);
    }

    AbsoluteTime now() const { return clock->absoluteNow(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1.7e9 + 0.125);
    std::shared_ptr<FakeDeviceInfo> machine = std::make_shared<FakeDeviceInfo>();
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<KavloUser> user;
    KavloProfilePtr profile;
    std::shared_ptr<Settings> settings;
    std::unique_ptr<FilterServerProtocol> protocol;
};

struct HashCase {
    std::string constant;
    std::string url;
    AbsoluteTime time;
    std::optional<std::string> device;
};

// The expected header values, computed by Python's hashlib and base64 from the same inputs.
std::vector<std::string> pythonHashes(const std::vector<HashCase>& cases) {
    Array input;
    for (const auto& c : cases) {
        char hex[64];
        std::snprintf(hex, sizeof hex, "%a", c.time);
        input.push_back(Array{c.constant, c.url, std::string(hex), c.device ? Value(*c.device) : Value()});
    }
    ProcessOptions options;
    options.program = "python3";
    options.arguments = {"-c",
                         "import sys, json, hashlib, base64\n"
                         "for constant, url, t, device in json.load(sys.stdin):\n"
                         "    t = float.fromhex(t)\n"
                         "    hashed = '%s, %s, %f, %s' % (constant, url, t, '(null)' if device is None else device)\n"
                         "    digest = hashlib.sha256(hashed.encode('utf-8')).digest()\n"
                         "    print('%f, %s' % (t, base64.b64encode(digest).decode('ascii')))\n"};
    options.input = Json::serialize(Value(input));
    options.timeoutSeconds = 60;
    const ProcessResult result = Process::runSync(options);
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    std::vector<std::string> lines;
    std::istringstream out(result.standardOutput);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), cases.size());
    return lines;
}

}  // namespace

// The filter request, field by field, for the same browser request over TLS and over plain HTTP.
TEST_F(FilterServerProtocolTest, FilterRequestFromBrowserRequest) {
    struct Case {
        bool tls;
        std::string kavloUrl;
    } cases[] = {
        {true, "https://www.example.org/sport/index.html?team=7&x=%2F"},
        {false, "http://www.example.org/sport/index.html?team=7&x=%2F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tls ? "TLS" : "plain");
        HTTPMessage request = browserRequest();
        request.setSslRequest(c.tls);
        const auto filter = protocol->proxifyRequest(request, 0);
        ASSERT_TRUE(filter);

        // Start line: the client's method and version to the filter address, "/0" and the token.
        EXPECT_EQ(filter->method(), "GET");
        EXPECT_EQ(filter->version(), "HTTP/1.1");
        ASSERT_TRUE(filter->url());
        EXPECT_EQ(filter->url()->absoluteString(),
                  std::string("https://filter.test:8443/kavlo2/filter.php/0") + kToken);
        const std::string wire = text(filter->messageData());
        EXPECT_EQ(wire.substr(0, wire.find("\r\n")), std::string("GET /kavlo2/filter.php/0") + kToken + " HTTP/1.1");

        // Connection facts travel with the message, not on the wire.
        EXPECT_EQ(filter->uid(), kChildUid);
        EXPECT_EQ(filter->pid(), 4242u);
        EXPECT_EQ(filter->processName(), std::optional<std::string>("org.mozilla.firefox"));

        // Every client field first, in order and unchanged (Host still names the site), but for
        // its hop's Connection field, then the service's own, in the order they are set.
        std::vector<HTTPHeaderField> expected;
        for (const HTTPHeaderField& f : request.allHeaderFields()) {
            if (f.name != "Connection") expected.push_back(f);
        }
        ASSERT_EQ(expected.size() + 1, request.allHeaderFields().size());
        const std::string hash = *filter->headerField("Kavlo-Authentication-Hash");
        for (HTTPHeaderField f : std::vector<HTTPHeaderField>{
                 {"Kavlo-Url", c.kavloUrl},
                 {"Kavlo-Version", "KavloForMac, " + BuildInfo::shortVersion()},
                 {"Kavlo-OSVersion", "mac, 12.4.0"},
                 {"Kavlo-Authentication-Hash", hash},
                 {"Kavlo-Client-Process", "org.mozilla.firefox"},
                 {"User-Clicked", "1"},
             }) {
            expected.push_back(f);
        }
        EXPECT_EQ(filter->allHeaderFields(), expected);
        EXPECT_EQ(filter->headerField("Host"), std::optional<std::string>("www.example.org"));
        EXPECT_FALSE(filter->headerField("Auth-Processing"));

        // The hash is over the announced address, at the current time.
        EXPECT_EQ(hash, FilterServerProtocol::authenticationHash(kConstant, c.kavloUrl, now(), kDeviceId));
        EXPECT_EQ(pythonHashes({{kConstant, c.kavloUrl, now(), kDeviceId}}), std::vector<std::string>{hash});
    }
}

// The hash value checked against an independent SHA-256 and Base64, and its shape.
TEST_F(FilterServerProtocolTest, AuthenticationHashMatchesIndependentDigest) {
    const std::vector<HashCase> cases = {
        {kConstant, "https://www.example.org/", 721692800.125, kDeviceId},
        {kConstant, "https://www.example.org/", 721692801.125, kDeviceId},
        {kConstant, "http://command.test/getpublicip", 0.0, kDeviceId},
        {kConstant, "https://www.example.org/", 721692800.1234567, std::nullopt},
        {"0123456789abcdef", "https://xn--bcher-kva.example/ä?q=ü", 7.5e8 + 0.000001, "device"},
    };
    const auto expected = pythonHashes(cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.url);
        const std::string value = FilterServerProtocol::authenticationHash(c.constant, c.url, c.time, c.device);
        EXPECT_EQ(value, expected[i]);
        // "TIME, " then 44 Base64 characters ending in "=".
        const auto comma = value.find(", ");
        ASSERT_NE(comma, std::string::npos);
        EXPECT_EQ(value.substr(0, comma), formatF(c.time));
        const std::string digest = value.substr(comma + 2);
        EXPECT_EQ(digest.size(), 44u);
        EXPECT_EQ(digest.back(), '=');
    }
    // Two times, one address: two hashes.
    EXPECT_NE(expected[0], expected[1]);

    // The member takes the clock's time and the device record's identifier.
    EXPECT_EQ(protocol->authenticationHashForURLString("https://www.example.org/"), expected[0]);
    device->setUuid(std::nullopt);
    clock->setWallTime(unixFromAbsolute(721692800.1234567));
    EXPECT_EQ(protocol->authenticationHashForURLString("https://www.example.org/"), expected[3]);
}

TEST_F(FilterServerProtocolTest, UserClickedOnlyAfterSevenSecondsWithoutReplyData) {
    struct Case {
        double sinceLastReply;
        bool clicked;
    } cases[] = {{7.0, false}, {7.001, true}, {0.0, false}, {3600.0, true}, {-5.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sinceLastReply);
        const auto filter = protocol->proxifyRequest(browserRequest(), now() - c.sinceLastReply);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->headerField("User-Clicked").has_value(), c.clicked);
    }
}

TEST_F(FilterServerProtocolTest, AuthProcessingWhileTheAccountSignsIn) {
    user->setAuthenticationInProgress(true);
    auto during = protocol->proxifyRequest(browserRequest(), now());
    ASSERT_TRUE(during);
    EXPECT_EQ(during->headerField("Auth-Processing"), std::optional<std::string>("1"));

    user->setAuthenticationInProgress(false);
    auto after = protocol->proxifyRequest(browserRequest(), now());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->headerField("Auth-Processing"));
}

TEST_F(FilterServerProtocolTest, WebSocketUpgradeFieldsMoveToServiceNames) {
    HTTPMessage request = parse(true, {
                                          "GET /chat HTTP/1.1",
                                          "Host: chat.example.org",
                                          "Connection: keep-alive, Upgrade",
                                          "Upgrade: WebSocket",
                                          "Sec-WebSocket-Version: 13",
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                      });
    request.setUid(kChildUid);
    ASSERT_TRUE(FilterServerProtocol::isWebSocketRequest(request));
    const auto filter = protocol->proxifyRequest(request, now());
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->headerField("Kavlo-Connection"), std::optional<std::string>("keep-alive, Upgrade"));
    EXPECT_EQ(filter->headerField("Kavlo-Upgrade"), std::optional<std::string>("WebSocket"));
    EXPECT_FALSE(filter->headerField("Connection"));
    EXPECT_FALSE(filter->headerField("Upgrade"));
    EXPECT_EQ(filter->headerField("Sec-WebSocket-Key"), std::optional<std::string>("dGhlIHNhbXBsZSBub25jZQ=="));
    // No application was identified: nothing claims one.
    EXPECT_FALSE(filter->headerField("Kavlo-Client-Process"));

    // A request that is not an upgrade has its Connection field dropped, not moved.
    const auto plain = protocol->proxifyRequest(browserRequest(), now());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->headerField("Connection"));
    EXPECT_FALSE(plain->headerField("Kavlo-Connection"));
}

// The client's hop-by-hop fields stay with its hop: the filter connection is kept or closed on
// its own terms. What frames the forwarded body, Host and the end-to-end fields go on.
TEST_F(FilterServerProtocolTest, HopByHopFieldsStayOnTheClientsHop) {
    struct Case {
        std::vector<std::string> fields;
        std::vector<std::string> dropped, kept;
    } cases[] = {
        {{"Connection: close"}, {"Connection"}, {"Accept"}},
        {{"Connection: keep-alive", "Keep-Alive: timeout=5"}, {"Connection", "Keep-Alive"}, {"Accept"}},
        {{"Connection: close, X-Hop ,x-other", "X-Hop: 1", "X-Other: 2", "X-End: 3"},
         {"Connection", "X-Hop", "X-Other"},
         {"X-End"}},
        {{"Proxy-Connection: keep-alive", "TE: trailers", "Upgrade: h2c"}, {"Proxy-Connection", "TE", "Upgrade"}, {}},
        // Named in Connection, yet the filter server needs them to read the request.
        {{"Connection: Host, Content-Length, Transfer-Encoding", "Transfer-Encoding: chunked"},
         {"Connection"},
         {"Host", "Transfer-Encoding"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = {"POST /form HTTP/1.1", "Host: www.example.org", "Accept: */*"};
        lines.insert(lines.end(), c.fields.begin(), c.fields.end());
        HTTPMessage request = parse(true, lines);
        request.setUid(kChildUid);
        const auto filter = protocol->proxifyRequest(request, now());
        ASSERT_TRUE(filter);
        for (const auto& name : c.dropped) EXPECT_FALSE(filter->headerField(name)) << name << " in " << lines[3];
        for (const auto& name : c.kept) EXPECT_EQ(filter->headerField(name), request.headerField(name)) << name;
        EXPECT_EQ(filter->headerField("Host"), std::optional<std::string>("www.example.org"));
        EXPECT_FALSE(filter->headerField("Kavlo-Connection"));
    }
}

TEST(FilterServerProtocolReplyTests, WebSocketRequestDetection) {
    struct Case {
        std::optional<std::string> connection, upgrade;
        bool websocket;
    } cases[] = {
        {"Upgrade", "websocket", true},       {"keep-alive, UPGRADE", "WebSocket", true},
        {"keep-alive", "websocket", false},   {"Upgrade", "h2c", false},
        {"Upgrade", "websocket, h2c", false}, {std::nullopt, "websocket", false},
        {"Upgrade", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection.value_or("-") + " / " + c.upgrade.value_or("-"));
        std::vector<std::string> lines = {"GET / HTTP/1.1", "Host: h"};
        if (c.connection) lines.push_back("Connection: " + *c.connection);
        if (c.upgrade) lines.push_back("Upgrade: " + *c.upgrade);
        EXPECT_EQ(FilterServerProtocol::isWebSocketRequest(parse(true, lines)), c.websocket);
    }
}

// A page script can add any field to its requests: fields only the service may send never pass
// from the client, whatever their letter case.
TEST_F(FilterServerProtocolTest, ClientCannotSpeakForTheService) {
    HTTPMessage request = parse(true, {
                                          "POST /form HTTP/1.1",
                                          "Host: www.example.org",
                                          "Kavlo-Client-Process: com.apple.Safari",
                                          "auth-processing: 1",
                                          "User-Clicked: 1",
                                          "KAVLO-URL: https://allowed.example/",
                                          "Kavlo-Authentication-Hash: 1.000000, forged",
                                          "Kavlo-Connection: Upgrade",
                                          "Content-Length: 3",
                                      });
    request.setUid(kChildUid);  // no process name: direct access would have been decided already
    const auto filter = protocol->proxifyRequest(request, now());
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->headerField("Kavlo-Client-Process"));
    EXPECT_FALSE(filter->headerField("Auth-Processing"));
    EXPECT_FALSE(filter->headerField("User-Clicked"));
    EXPECT_FALSE(filter->headerField("Kavlo-Connection"));
    EXPECT_EQ(filter->headerField("Kavlo-Url"), std::optional<std::string>("http://www.example.org/form"));
    EXPECT_EQ(filter->headerField("Kavlo-Authentication-Hash"),
              protocol->authenticationHashForURLString("http://www.example.org/form"));
    EXPECT_EQ(filter->headerField("Content-Length"), std::optional<std::string>("3"));
    EXPECT_EQ(filter->method(), "POST");
}

TEST_F(FilterServerProtocolTest, NoFilterRequestWithoutProfileTokenOrAddress) {
    HTTPMessage unmapped = browserRequest();
    unmapped.setUid(1002);
    EXPECT_FALSE(protocol->proxifyRequest(unmapped, 0));

    HTTPMessage noHost = parse(true, {"GET /a HTTP/1.1", "Accept: */*"});
    noHost.setUid(kChildUid);
    EXPECT_FALSE(protocol->proxifyRequest(noHost, 0));

    profile->setToken(std::nullopt);
    EXPECT_FALSE(protocol->proxifyRequest(browserRequest(), 0));
    profile->setToken(std::string());
    EXPECT_FALSE(protocol->proxifyRequest(browserRequest(), 0));

    // The token is read at each request: a profile that gets one is filtered again.
    profile->setToken(std::string(kToken));
    EXPECT_TRUE(protocol->proxifyRequest(browserRequest(), 0));
}

TEST_F(FilterServerProtocolTest, SideListFields) {
    HTTPMessage request =
        HTTPMessage::initRequestWithMethod("GET", *URL::parse(settings->ipfetchURL()), kHTTPVersion1_1);
    protocol->setSideListFields(request, FilterServerProtocol::kPublicIPPath);
    EXPECT_EQ(request.headerField("Kavlo-URL"), std::optional<std::string>("http://command.test/getpublicip"));
    EXPECT_EQ(request.headerField("Kavlo-Version"),
              std::optional<std::string>("KavloForMac, " + BuildInfo::shortVersion()));
    EXPECT_EQ(request.headerField("Kavlo-OSVersion"), std::optional<std::string>("mac, 12.4.0"));
    const auto expected = pythonHashes({{kConstant, "http://command.test/getpublicip", now(), kDeviceId}});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(request.headerField("Kavlo-Authentication-Hash"), std::optional<std::string>(expected[0]));
}

TEST(FilterServerConfigTest, ProofConstantIsARequiredSixteenCharacterSecret) {
    struct Case {
        std::optional<std::string> constant;
        std::optional<std::int64_t> errorCode;
    } cases[] = {
        {std::nullopt, Deployment::kMissingSetting},
        {"", Deployment::kMissingSetting},
        {"REPLACE-ME-proof-constant", Deployment::kMissingSetting},
        {"0123456789abcde", Deployment::kInvalidSetting},
        {"0123456789abcdef0", Deployment::kInvalidSetting},
        {"0123456789abcdef", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constant.value_or("(absent)"));
        Deployment::Environment env{{"KAVLO_COMMAND_PSEUDO_HOST", "cmd.example.test"}};
        if (c.constant) env["KAVLO_FILTER_PROOF_CONSTANT"] = *c.constant;
        OptError error;
        const auto config = FilterServerConfig::fromDeployment(Deployment(env), &error);
        if (c.errorCode) {
            EXPECT_FALSE(config);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, *c.errorCode);
            // The message names the setting, never its value.
            EXPECT_NE(error->localizedDescription().find("KAVLO_FILTER_PROOF_CONSTANT"), std::string::npos);
            if (c.constant && !c.constant->empty()) {
                EXPECT_EQ(error->localizedDescription().find(*c.constant), std::string::npos);
            }
        } else {
            ASSERT_TRUE(config);
            EXPECT_FALSE(error);
            EXPECT_EQ(config->proofConstant, *c.constant);
            EXPECT_EQ(config->commandPseudoHost, "cmd.example.test");
        }
    }
}

TEST(FilterServerProtocolReplyTests, SignallingReplies) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool directAccess, invalidSession, websocketPermission;
    } cases[] = {
        {"access redirect", {"HTTP/1.1 302 Found", "Location: kavlo://accessredirect"}, true, false, false},
        {"access redirect, 301, upper case, spaces",
         {"HTTP/1.1 301 Moved Permanently", "Location:   KAVLO://AccessRedirect  "},
         true,
         false,
         false},
        {"access address with 303",
         {"HTTP/1.1 303 See Other", "Location: kavlo://accessredirect"},
         false,
         false,
         false},
        {"access address with a path",
         {"HTTP/1.1 302 Found", "Location: kavlo://accessredirect/x"},
         false,
         false,
         false},
        {"redirect without Location", {"HTTP/1.1 302 Found"}, false, false, false},
        {"invalid session by redirect", {"HTTP/1.1 302 Found", "Location: Kavlo://InvalidSession"}, false, true, false},
        {"invalid session field on 200", {"HTTP/1.1 200 OK", "Kavlo-Invalid-Session: 1"}, false, true, false},
        {"invalid session field on 403", {"HTTP/1.1 403 Forbidden", "kavlo-invalid-session: 1"}, false, true, false},
        {"field ignored on a redirect elsewhere",
         {"HTTP/1.1 302 Found", "Location: https://www.example.org/", "Kavlo-Invalid-Session: 1"},
         false,
         false,
         false},
        {"field other than 1", {"HTTP/1.1 200 OK", "Kavlo-Invalid-Session: 10"}, false, false, false},
        {"websocket permission",
         {"HTTP/1.1 204 No Content", "Kavlo-Websocket-Status: allowed (101 Switching Protocols)"},
         false,
         false,
         true},
        {"websocket status on 200", {"HTTP/1.1 200 OK", "Kavlo-Websocket-Status: 101"}, false, false, false},
        {"204 without the field", {"HTTP/1.1 204 No Content"}, false, false, false},
        {"204 other status", {"HTTP/1.1 204 No Content", "Kavlo-Websocket-Status: 403"}, false, false, false},
        {"a page", {"HTTP/1.1 200 OK", "Content-Type: text/html", "Content-Length: 0"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HTTPMessage reply = parse(false, c.lines);
        EXPECT_EQ(FilterServerProtocol::isDirectAccessResponse(reply, "https://www.example.org/"), c.directAccess);
        EXPECT_EQ(FilterServerProtocol::isInvalidSessionResponse(reply), c.invalidSession);
        EXPECT_EQ(FilterServerProtocol::isWebSocketFilterResponse(reply), c.websocketPermission);
    }
}

TEST(FilterServerProtocolReplyTests, AlternativeServicesAreWithdrawn) {
    struct Case {
        std::vector<std::string> fields;
        std::optional<std::string> alternateProtocol, altSvc;
    } cases[] = {
        {{"Alternate-Protocol: 443:quic"}, "80:http", std::nullopt},
        {{"Alternate-Protocol: 80:http"}, "80:http", std::nullopt},
        {{"Alt-Svc: h2=\":443\"; ma=60"}, std::nullopt, "clear"},
        {{"Alt-Svc: quic=\":443\"; ma=2592000; v=\"46,43\""}, std::nullopt, "clear"},
        // HTTP/3 would move the browser to UDP, around the redirected TCP ports.
        {{"Alt-Svc: h3=\":443\"; ma=86400"}, std::nullopt, "clear"},
        {{"Alt-Svc: h3-29=\":8443\"; ma=86400, h3-Q050=\":443\""}, std::nullopt, "clear"},
        {{"Alt-Svc: http/1.1=\"alt.example:80\", h3=\":443\""}, std::nullopt, "clear"},
        {{"Alt-Svc: clear"}, std::nullopt, "clear"},
        {{"Alt-Svc: http/1.1=\"a,h2.example:80\""}, std::nullopt, "http/1.1=\"a,h2.example:80\""},
        {{"Alt-Svc: H2=\":443\""}, std::nullopt, "H2=\":443\""},
        {{"Content-Type: text/html"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.front());
        std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
        lines.insert(lines.end(), c.fields.begin(), c.fields.end());
        HTTPMessage reply = parse(false, lines);
        FilterServerProtocol::rewriteResponseHeader(reply);
        EXPECT_EQ(reply.headerField("Alternate-Protocol"), c.alternateProtocol);
        EXPECT_EQ(reply.headerField("Alt-Svc"), c.altSvc);
        EXPECT_FALSE(reply.headerField("Set-Cookie"));
    }
}

TEST(FilterServerProtocolCookieTests, EncodingMarksOnlyCommasThatStartACookie) {
    struct Case {
        std::optional<std::string> in, out;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"a=1", "a=1"},
        {"a=1, b=2", "a=1;Kavlo-Set-Cookie- b=2"},
        {"id=9; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/", "id=9; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/"},
        {"id=9; Expires=Wed, 21 Oct 2026 07:28:00 GMT, b=2",
         "id=9; Expires=Wed, 21 Oct 2026 07:28:00 GMT;Kavlo-Set-Cookie- b=2"},
        {"a=1,b=2,c", "a=1;Kavlo-Set-Cookie-b=2,c"},
        {"a=1, ,b=2", "a=1, ;Kavlo-Set-Cookie-b=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("(none)"));
        EXPECT_EQ(FilterServerProtocol::encodeCookiesInString(c.in), c.out);
    }
}

// Three cookies, each with a comma in its Expires date, through the whole path: parsed from the
// upstream reply (joined into one field), rewritten, serialised, decoded, and read back by
// Python's own header parser.
TEST(FilterServerProtocolCookieTests, ThreeCookiesRoundTripToTheBrowser) {
    const std::vector<std::string> cookies = {
        "sid=31d4d96e407aad42; Path=/; Secure; HttpOnly; Expires=Wed, 21 Oct 2026 07:28:00 GMT",
        "lang=en-GB; Domain=example.org; Expires=Fri, 31 Dec 2027 23:59:59 GMT",
        "prefs=a%2Cb; Expires=Thu, 01 Jan 2037 00:00:00 GMT; SameSite=Lax",
    };
    std::vector<std::string> lines = {"HTTP/1.1 200 OK", "Content-Type: text/html"};
    for (const auto& c : cookies) lines.push_back("Set-Cookie: " + c);
    lines.push_back("Location: https://www.example.org/Kavlo-Set-Cookie-page");
    lines.push_back("Content-Length: 5");
    HTTPMessage reply = parse(false, lines);

    FilterServerProtocol::rewriteResponseHeader(reply);
    const std::string sent = text(FilterServerProtocol::decodeCookieKeysFromMessageData(reply.messageData()));

    // Each cookie on a line of its own: the first ends with the semicolon that replaced the comma,
    // the next begins with the space that followed it.
    std::vector<std::string> setCookieLines;
    std::size_t pos = 0;
    while (pos < sent.size()) {
        const std::size_t end = sent.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = sent.substr(pos, end - pos);
        if (line.rfind("Set-Cookie:", 0) == 0) setCookieLines.push_back(line);
        pos = end + 2;
        if (line.empty()) break;
    }
    EXPECT_EQ(setCookieLines, (std::vector<std::string>{
                                  "Set-Cookie: " + cookies[0] + ";",
                                  "Set-Cookie: " + cookies[1] + ";",
                                  "Set-Cookie: " + cookies[2],
                              }));
    // Only the Set-Cookie line is touched.
    EXPECT_NE(sent.find("\r\nLocation: https://www.example.org/Kavlo-Set-Cookie-page\r\n"), std::string::npos);
    EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");

    ProcessOptions options;
    options.program = "python3";
    options.arguments = {"-c",
                         "import sys, io, json, http.client\n"
                         "data = sys.stdin.buffer.read()\n"
                         "head = io.BytesIO(data.split(b'\\r\\n', 1)[1])\n"
                         "msg = http.client.parse_headers(head)\n"
                         "print(json.dumps([v.strip().rstrip(';') for v in msg.get_all('Set-Cookie')]))\n"};
    options.input = sent;
    options.timeoutSeconds = 60;
    const ProcessResult result = Process::runSync(options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    const auto parsed = Json::parse(result.standardOutput);
    ASSERT_TRUE(parsed) << result.standardOutput;
    Array expected;
    for (const auto& c : cookies) expected.emplace_back(c);
    EXPECT_EQ(parsed.value, Value(expected));
}

TEST(FilterServerProtocolCookieTests, DecodingLeavesTheBodyAndOtherLinesAlone) {
    const std::string header =
        "HTTP/1.1 200 OK\r\nX-Note: Kavlo-Set-Cookie-x\r\nset-cookie: a=1;Kavlo-Set-Cookie- b=2\r\n\r\n";
    const std::string body = "Kavlo-Set-Cookie-body";
    const std::string in = header + body;
    const std::string out = text(FilterServerProtocol::decodeCookieKeysFromMessageData(Data(in.begin(), in.end())));
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nX-Note: Kavlo-Set-Cookie-x\r\nset-cookie: a=1;\r\nSet-Cookie: b=2\r\n\r\n" + body);
}
