// The control-port responder driven the way a connection drives it: requests parsed by
// HTTPMessage, body bytes handed over in pieces, everything on one serial queue, and a recording
// delegate in place of the socket. The account, settings and store are the real ones under a
// temporary root; the redirector is a fake that answers on a queue of its own.

#include "service/KavloService/Host/HTTPUIResponse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "service/KavloService/Host/KavloUpdate.h"
#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/ControlConnection.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/UpdateFeedStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using namespace uitest;

constexpr const char* kMachineId = "5f3e2d1c0b0a09080706050403020100";
constexpr double kNow = 1.72e9;

// --- A binary property-list writer (the reader's other input form) ------------------------------

void putBE(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putMarker(std::string& out, unsigned kind, std::size_t count) {
    if (count < 15) {
        out.push_back(static_cast<char>((kind << 4) | count));
    } else {
        out.push_back(static_cast<char>((kind << 4) | 0xF));
        out.push_back(static_cast<char>(0x13));  // an 8-byte integer follows
        putBE(out, count, 8);
    }
}

// Objects already encoded with 2-byte references; object 0 is the top.
std::string assembleBinary(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const std::uint64_t tableOffset = out.size();
    for (auto off : offsets) putBE(out, off, 4);
    out.append(6, '\0');
    out.push_back(4);  // offset size
    out.push_back(2);  // reference size
    putBE(out, objects.size(), 8);
    putBE(out, 0, 8);
    putBE(out, tableOffset, 8);
    return out;
}

std::size_t flatten(const Value& v, std::vector<std::string>& objects) {
    const std::size_t index = objects.size();
    objects.emplace_back();
    std::string o;
    if (auto b = v.asBool()) {
        o.push_back(*b ? '\x09' : '\x08');
    } else if (auto i = v.asInteger()) {
        o.push_back('\x13');
        putBE(o, static_cast<std::uint64_t>(*i), 8);
    } else if (const std::string* s = v.asString()) {
        putMarker(o, 0x5, s->size());
        o += *s;
    } else if (const Array* a = v.asArray()) {
        std::vector<std::size_t> refs;
        for (const auto& e : *a) refs.push_back(flatten(e, objects));
        putMarker(o, 0xA, refs.size());
        for (auto r : refs) putBE(o, r, 2);
    } else if (const Dictionary* d = v.asDictionary()) {
        std::vector<std::size_t> keys, values;
        for (const auto& [k, e] : *d) {
            keys.push_back(flatten(Value(k), objects));
            values.push_back(flatten(e, objects));
        }
        putMarker(o, 0xD, keys.size());
        for (auto r : keys) putBE(o, r, 2);
        for (auto r : values) putBE(o, r, 2);
    }
    objects[index] = o;
    return index;
}

std::string binaryPlist(const Value& v) {
    std::vector<std::string> objects;
    flatten(v, objects);
    return assembleBinary(objects);
}

// {"request": [[[[...]]]]} nested `depth` arrays deep.
std::string deepBinaryPlist(std::size_t depth) {
    std::vector<std::string> objects;
    std::string top;
    putMarker(top, 0xD, 1);
    putBE(top, 1, 2);
    putBE(top, 2, 2);
    objects.push_back(top);
    objects.push_back("\x57request");
    for (std::size_t i = 0; i < depth; ++i) {
        std::string a;
        putMarker(a, 0xA, 1);
        putBE(a, objects.size() + 1, 2);
        objects.push_back(a);
    }
    objects.push_back(std::string(1, '\xA0'));
    return assembleBinary(objects);
}

std::string deepXmlPlist(std::size_t depth) {
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>request</key>";
    for (std::size_t i = 0; i < depth; ++i) s += "<array>";
    for (std::size_t i = 0; i < depth; ++i) s += "</array>";
    return s + "</dict></plist>";
}

class FakeRedirector : public KavloRedirector {
public:
    explicit FakeRedirector(std::int64_t lastError) : lastError_(lastError) {}
    ~FakeRedirector() override { queue_->shutdown(); }
    std::optional<KavloDriverStatus> status() override { return KavloDriverStatus{lastError_, std::nullopt}; }
    void statusAsync(StatusCompletion completion) override {
        queue_->post([this, completion] {
            askedOnItsQueue_ = true;
            completion(KavloDriverStatus{lastError_, std::nullopt});
        });
    }
    void interceptUsersWithInterceptDataList(InterceptDataList) override {}
    void exemptPIDsWithInterceptDataList(InterceptDataList) override {}
    void exemptDestinationIPsWithInterceptDataList(InterceptDataList) override {}
    void exemptDestinationIPv6Addresses(std::vector<IPv6Address>) override {}
    void waitUntilIdle() override {}
    void setRequestUpdateBlock(RequestUpdateBlock) override {}
    double nextSyncInterval() override { return 600; }
    void sync() override {}
    bool askedOnItsQueue() const { return askedOnItsQueue_.load(); }

private:
    std::int64_t lastError_;
    std::atomic<bool> askedOnItsQueue_{false};
    DispatchQueuePtr queue_ = DispatchQueue::create("driverQueue");
};

class UIResponseTest : public ::testing::Test {
protected:
    UIResponseTest() {
        LocalAccountsSources sources = test::localAccountsUnder(root_, kMachineId);
        test::writeTextFile(sources.groupFile, "sudo:x:27:\n");
        test::writeTextFile(sources.passwdFile,
                            "root:x:0:0:root:/root:/bin/bash\nkid:x:501:20::/home/kid:/bin/bash\n"
                            "teen:x:502:20::/home/teen:/bin/bash\n");

        store_ = test::openStore(root_, clock_);
        auto machine = std::make_shared<FakeDeviceInfo>();
        machine->setComputerName("Family Laptop");
        auto device = std::make_shared<KavloDevice>(store_, machine);
        user_ = std::make_shared<KavloUser>(device, nullptr, nullptr, store_, nullptr, LocalAccounts::create(sources),
                                            clock_);
        settings_ = std::make_shared<Settings>(
            store_, nullptr,
            SettingsEndpoints{"f.example", "fs.example", "w.example", "ws.example", "ID", std::nullopt});

        context_->setUser(user_);
        context_->setSettings(settings_);
        context_->setPersistentData(store_);
        context_->setClock(clock_);
    }
    ~UIResponseTest() override { store_->flush(); }

    void signIn() {
        user_->setEmail("parent@example.com");
        user_->setPassword("5F4DCC3B5AA765D61D8327DEB882CF99");
    }
    void addProfile(const std::string& id, const std::string& name) {
        auto profiles = user_->profiles().value_or(KavloUser::ProfileStore{});
        auto p = std::make_shared<KavloProfile>();
        p->setIdentifier(id);
        p->setName(name);
        profiles[id] = p;
        user_->setProfiles(profiles);
    }
    // An initialized connection holding `token`.
    std::unique_ptr<Conn> connectionWithToken(const std::string& token) {
        auto c = std::make_unique<Conn>(context_);
        EXPECT_TRUE(c->initialize());
        c->responder().setLoginToken(token);
        return c;
    }

    test::TempRoot root_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
    std::shared_ptr<PersistentData> store_;
    std::shared_ptr<KavloUser> user_;
    std::shared_ptr<Settings> settings_;
    HTTPUIResponseContextPtr context_ = std::make_shared<HTTPUIResponseContext>();
};

// --- The first request, naming and the web-page rule ------------------------------------------

TEST_F(UIResponseTest, AConnectionBeginsWithInitializeOrIsClosedWithoutAReply) {
    const char* firsts[] = {"status", "keepalive", "nosuchcommand"};
    for (const char* name : firsts) {
        SCOPED_TRACE(name);
        Conn c(context_);
        expectClosedSilently(c, c.command(name, {}));
    }
    Conn c(context_);
    auto e = c.initialize();
    expectSuccess(e);
    const std::string* code = e->response()->find("hash")->stringFor("code");
    ASSERT_TRUE(code);
    auto n = HTTPUIResponse::decimalIntegerFromText(*code);
    ASSERT_TRUE(n);
    EXPECT_GE(*n, 0);
    EXPECT_LE(*n, 9999);
    EXPECT_EQ(c.responder().hashCounter(), *n);
    // The same command that was refused as a first request is served now.
    expectSuccess(c.command("status", {}));
    EXPECT_EQ(c.responder().hashCounter(), *n + 1);
}

TEST_F(UIResponseTest, TheCommandIsTheLastPathComponentInAnyCase) {
    const char* targets[] = {"/STATUS",
                             "/a/b/StAtUs",
                             "/status?download=1",
                             "/status/",
                             "http://localhost:60440/x/Status?y",
                             "http://127.0.0.1/status"};
    for (const char* target : targets) {
        HTTPMessage m = HTTPMessage::initEmptyRequest();
        ASSERT_TRUE(m.appendData(std::string("GET ") + target + " HTTP/1.1\r\n\r\n")) << target;
        EXPECT_EQ(HTTPUIResponse::commandNameForRequest(m), "status") << target;
    }
    EXPECT_EQ(HTTPUIResponse::commandIndexForName("status"), 6);
    EXPECT_EQ(HTTPUIResponse::commandIndexForName("uninstall"), 15);
    EXPECT_EQ(HTTPUIResponse::commandIndexForName("Status"), -1);

    Conn c(context_);
    ASSERT_TRUE(c.initialize());
    const std::string body = xmlBody({});
    expectSuccess(c.send("POST /Control/KEEPALIVE?x=1 HTTP/1.1\r\n\r\n"));
    expectSuccess(
        c.send("GET /a/StAtUs?q HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body));
    expectClosedSilently(c, c.command("statu", {}));
}

TEST_F(UIResponseTest, RequestsThatMayComeFromAWebPageAreClosedWithoutAReply) {
    struct Case {
        const char* what;
        std::string head;
    };
    const Case refused[] = {
        {"Origin", "GET /keepalive HTTP/1.1\r\nOrigin: http://localhost:60440\r\n\r\n"},
        {"Referer", "GET /keepalive HTTP/1.1\r\nReferer: http://localhost/\r\n\r\n"},
        {"Sec-Fetch-*", "GET /keepalive HTTP/1.1\r\nsec-fetch-mode: no-cors\r\n\r\n"},
        {"outside Host", "GET /keepalive HTTP/1.1\r\nHost: example.com\r\n\r\n"},
        {"look-alike Host", "GET /keepalive HTTP/1.1\r\nHost: localhost.example.com:60440\r\n\r\n"},
        {"other loopback address", "GET /keepalive HTTP/1.1\r\nHost: 127.0.0.2:60440\r\n\r\n"},
        {"outside absolute target", "GET http://example.com/keepalive HTTP/1.1\r\n\r\n"},
        {"absolute target and outside Host", "GET http://localhost/keepalive HTTP/1.1\r\nHost: evil.test\r\n\r\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        // As a later request...
        Conn c(context_);
        ASSERT_TRUE(c.initialize());
        expectClosedSilently(c, c.send(r.head));
        // ...and as the first one.
        std::string first = r.head;
        first.replace(first.find("keepalive"), 9, "initialize");
        Conn d(context_);
        expectClosedSilently(d, d.send(first));
    }
    const char* served[] = {
        "GET /initialize HTTP/1.1\r\n\r\n",
        "GET /initialize HTTP/1.1\r\nHost: localhost:60440\r\n\r\n",
        "GET /initialize HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n",
        "GET /initialize HTTP/1.1\r\nHost: 127.0.0.1:60440\r\n\r\n",
        "GET /initialize HTTP/1.1\r\nHost: [::1]:60440\r\n\r\n",
        "GET http://[::1]:60440/initialize HTTP/1.1\r\n\r\n",
    };
    for (const char* head : served) {
        SCOPED_TRACE(head);
        Conn c(context_);
        expectSuccess(c.send(head));
    }
}

// --- Bodies -------------------------------------------------------------------------------------

TEST_F(UIResponseTest, KeepaliveAndInitializeNeedNoBodyTheOthersCloseWithoutOne) {
    Conn c(context_);
    ASSERT_TRUE(c.initialize());
    expectSuccess(c.bare("keepalive"), "no body");
    expectSuccess(c.raw("keepalive", ""), "empty body");
    expectSuccess(c.raw("keepalive", "\x01\x02 not a property list"), "any body");
    // A chunked body counts as none: keepalive runs, its framing bytes are dropped.
    expectSuccess(c.send("GET /keepalive HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"));
    expectSuccess(c.bare("initialize"), "initialize again");
    expectSuccess(c.command("status", {}), "after the dropped chunk bytes");

    struct Case {
        const char* what;
        std::string head;
    };
    const Case closing[] = {
        {"no Content-Length", "GET /status HTTP/1.1\r\n\r\n"},
        {"zero Content-Length", "GET /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"chunked", "GET /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& k : closing) {
        SCOPED_TRACE(k.what);
        Conn d(context_);
        ASSERT_TRUE(d.initialize());
        expectClosedSilently(d, d.send(k.head));
    }
}

TEST_F(UIResponseTest, EveryRefusedRequestLogsOneLineWithTheUserAndTheReasonButNoBody) {
    signIn();
    context_->setMaxRequestBody(4096);
    std::mutex linesMutex;
    std::vector<std::string> lines;
    log::resetSinks();
    log::addCallbackSink([&](log::Level, const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    // The sink goes before what it writes to, however the test ends.
    struct SinkRemover {
        ~SinkRemover() { log::resetSinks(); }
    } sinkRemover;
    const std::string secretBody = xmlBody({{"pad", Value("body-text-7Qx")}});
    struct Case {
        const char* what;
        bool initializeFirst;
        std::string head;
        std::string body;
        const char* reason;
        const char* code;  // nullptr: closed
    };
    const Case cases[] = {
        {"a first request other than initialize", false, "GET /status HTTP/1.1\r\n\r\n", "", "initialize", nullptr},
        {"a command not in the table", true,
         "GET /nosuchcommand HTTP/1.1\r\nContent-Length: " + std::to_string(secretBody.size()) + "\r\n\r\n", secretBody,
         "no such command", nullptr},
        {"no body", true, "GET /status HTTP/1.1\r\n\r\n", "", "\"status\" without a body", nullptr},
        {"a chunked body", true, "GET /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "",
         "\"status\" without a body", nullptr},
        {"a body over the cap", true, "GET /status HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", "", "over the limit",
         nullptr},
        {"an Origin", true, "GET /keepalive HTTP/1.1\r\nOrigin: http://localhost:60440\r\n\r\n", "", "web page",
         nullptr},
        {"a body that is no request dictionary", true, "GET /status HTTP/1.1\r\nContent-Length: 20\r\n\r\n",
         "body-text-7Qx-abcdef", "no request dictionary", "200"},
        {"a wrong token", true,
         "GET /map HTTP/1.1\r\nContent-Length: " + std::to_string(xmlBody(withToken("TOKEN-TEXT-9Zy", {})).size()) +
             "\r\n\r\n",
         xmlBody(withToken("TOKEN-TEXT-9Zy", {})), "login token", "202"},
        {"a switch given as a dictionary", true,
         "GET /notifierstate HTTP/1.1\r\nContent-Length: " +
             std::to_string(xmlBody(withToken("t", {{"show", Value(Dictionary{})}})).size()) + "\r\n\r\n",
         xmlBody(withToken("t", {{"show", Value(Dictionary{})}})), "\"show\"", "203"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Conn c(context_);
        c.setPeerUid(501);
        if (k.initializeFirst) {
            ASSERT_TRUE(c.initialize());
            c.responder().setLoginToken(std::string("t"));
        }
        {
            std::lock_guard lock(linesMutex);
            lines.clear();
        }
        auto e = c.send(k.head, k.body);
        ASSERT_TRUE(e);
        if (k.code) {
            EXPECT_EQ(e->errorCode(), k.code) << e->body;
        } else {
            expectClosedSilently(c, e);
        }
        c.drain();
        std::lock_guard lock(linesMutex);
        std::vector<std::string> refusals;
        for (const auto& line : lines) {
            if (line.find("refused") != std::string::npos) refusals.push_back(line);
            EXPECT_EQ(line.find("body-text-7Qx"), std::string::npos) << line;
            EXPECT_EQ(line.find("TOKEN-TEXT-9Zy"), std::string::npos) << line;
            EXPECT_EQ(line.find("nosuchcommand"), std::string::npos) << line;
        }
        ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_NE(refusals[0].find("from user 501 "), std::string::npos) << refusals[0];
        EXPECT_NE(refusals[0].find(k.reason), std::string::npos) << refusals[0];
    }
}

TEST_F(UIResponseTest, ABodyOverTheCapIsRefusedBeforeAnyByteIsKept) {
    context_->setMaxRequestBody(4096);
    Conn c(context_);
    ASSERT_TRUE(c.initialize());
    std::string body = xmlBody({{"pad", Value(std::string(3000, 'x'))}});
    ASSERT_LE(body.size(), 4096u);
    expectSuccess(c.raw("status", body), "under the cap");
    // Only the header is handed over: the close comes before any body byte.
    expectClosedSilently(c, c.send("GET /status HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"));
    Conn d(context_);
    ASSERT_TRUE(d.initialize());
    expectClosedSilently(d, d.send("GET /keepalive HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n"));
}

TEST_F(UIResponseTest, ABodyThatIsNotARequestDictionaryGets200AndTheConnectionGoesOn) {
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"random bytes", std::string("\x8f\x00\x13\xfe random \xff", 13)},
        {"an XML array", PropertyList::toXML(Value(Array{Value("request")}))},
        {"request holds text", PropertyList::toXML(Value(Dictionary{{"request", Value("map")}}))},
        {"no request", PropertyList::toXML(Value(Dictionary{{"other", Value(Dictionary{})}}))},
        {"XML nested 10000 deep", deepXmlPlist(10000)},
        {"binary nested 10000 deep", deepBinaryPlist(10000)},
        {"truncated binary", binaryPlist(Value(Dictionary{{"request", Value(Dictionary{})}})).substr(0, 20)},
    };
    Conn c(context_);
    ASSERT_TRUE(c.initialize());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        expectFailure(c.raw("status", k.body), "200", "UI Interface Error", "Kavlo");
        // Still serving.
        expectSuccess(c.bare("keepalive"));
    }
}

TEST_F(UIResponseTest, ABinaryBodyIsReadLikeAnXMLOne) {
    addProfile("child-1", "Robin");
    user_->setKavloProfile(std::string("child-1"), 501, std::nullopt);
    const Dictionary params{{"macuser", Value(Dictionary{{"uid", Value("501")}})}};
    Conn c(context_);
    ASSERT_TRUE(c.initialize());
    auto fromXml = c.command("status", params);
    auto fromBinary = c.raw("status", binaryPlist(Value(Dictionary{{"request", Value(params)}})));
    expectSuccess(fromXml);
    expectSuccess(fromBinary);
    EXPECT_EQ(*fromBinary->response()->find("filter")->stringFor("profile"), "Robin");
    EXPECT_EQ(*fromBinary->response()->find("filter"), *fromXml->response()->find("filter"));
}

// --- The login token ----------------------------------------------------------------------------

TEST_F(UIResponseTest, TheTokenCheckRefusesEveryFormButTheExactTokenWithCredentials) {
    const std::string token = HTTPUIResponse::newLoginToken();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, HTTPUIResponse::newLoginToken());
    struct Case {
        const char* what;
        bool credentials;
        bool connectionHoldsToken;
        std::optional<Value> user;
        bool accepted;
    };
    const Case cases[] = {
        {"the token", true, true, Value(Dictionary{{"token", Value(token)}}), true},
        {"no credentials stored", false, true, Value(Dictionary{{"token", Value(token)}}), false},
        {"no user", true, true, std::nullopt, false},
        {"user is text", true, true, Value(token), false},
        {"token is a number", true, true, Value(Dictionary{{"token", Value(std::int64_t{1})}}), false},
        {"blank token", true, true, Value(Dictionary{{"token", Value(" \t\u3000")}}), false},
        {"padded token", true, true, Value(Dictionary{{"token", Value(" " + token + "\t")}}), false},
        {"other case", true, true, Value(Dictionary{{"token", Value(std::string(token.size(), 'a'))}}), false},
        {"connection holds none", true, false, Value(Dictionary{{"token", Value(token)}}), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.credentials) {
            signIn();
        } else {
            user_->setPassword(std::nullopt);
        }
        Conn c(context_);
        ASSERT_TRUE(c.initialize());
        if (k.connectionHoldsToken) c.responder().setLoginToken(token);
        Dictionary params{{"show", Value(false)}};
        if (k.user) params["user"] = *k.user;
        settings_->showNotifier(true);
        auto e = c.command("notifierstate", params);
        if (k.accepted) {
            expectSuccess(e);
            EXPECT_FALSE(settings_->shouldShowNotifier());
        } else {
            expectFailure(e, "202", "UI Interface Error", "Kavlo");
            EXPECT_TRUE(settings_->shouldShowNotifier()) << "a refused command changed something";
            EXPECT_EQ(c.responder().loginToken(),
                      k.connectionHoldsToken ? std::optional<std::string>(token) : std::nullopt);
        }
    }
}

TEST_F(UIResponseTest, ATokenIsValidOnlyOnItsOwnConnection) {
    signIn();
    auto first = connectionWithToken("token-of-the-first");
    Conn second(context_);
    ASSERT_TRUE(second.initialize());
    const auto params = withToken("token-of-the-first", {{"send", Value(true)}});
    expectFailure(second.command("senddiagnostics", params), "202", "UI Interface Error", "Kavlo");
    expectSuccess(first->command("senddiagnostics", params));
    // A second token on the first connection replaces the first one.
    first->responder().setLoginToken("token-after-a-second-login");
    expectFailure(first->command("senddiagnostics", params), "202", "UI Interface Error", "Kavlo");
    expectSuccess(first->command("senddiagnostics", withToken("token-after-a-second-login")));
}

TEST_F(UIResponseTest, OnlyASuccessfulReplyOfALapseCommandRenewsTheLapse) {
    signIn();
    auto c = connectionWithToken("t");
    c->responder().setLoginTokenExpiry(5);
    clock_->advance(100);
    const double now = clock_->absoluteNow();

    expectSuccess(c->bare("keepalive"));
    EXPECT_EQ(c->responder().loginTokenExpiry(), 5);
    expectFailure(c->command("notifierstate", withToken("wrong")), "202", "UI Interface Error", "Kavlo");
    EXPECT_EQ(c->responder().loginTokenExpiry(), 5);
    expectFailure(c->command("autoupdatecheck", withToken("t")), "204", "Command not available", "KavloError");
    EXPECT_EQ(c->responder().loginTokenExpiry(), 5);
    expectSuccess(c->command("status", {}));
    EXPECT_DOUBLE_EQ(c->responder().loginTokenExpiry(), now + 900);
    clock_->advance(60);
    expectSuccess(c->command("notifierstate", withToken("t", {{"show", Value(true)}})));
    EXPECT_DOUBLE_EQ(c->responder().loginTokenExpiry(), now + 960);
    // The lapse is kept, not enforced: a token past it still opens a command.
    clock_->advance(10000);
    expectSuccess(c->command("notifierstate", withToken("t", {{"show", Value(true)}})));

    const std::string issued = c->responder().issueLoginToken();
    EXPECT_EQ(c->responder().loginToken(), issued);
    EXPECT_DOUBLE_EQ(c->responder().loginTokenExpiry(), clock_->absoluteNow() + 900);
}

// --- Handlers -----------------------------------------------------------------------------------

TEST_F(UIResponseTest, SwitchValuesArriveAsBooleansNumbersOrText) {
    signIn();
    auto c = connectionWithToken("t");
    struct Case {
        std::optional<Value> value;
        bool expected;
    };
    const Case cases[] = {
        {Value(true), true},
        {Value(false), false},
        {Value(std::int64_t{1}), true},
        {Value(std::int64_t{0}), false},
        {Value(std::int64_t{-3}), true},
        {Value("1"), true},
        {Value("0"), false},
        {Value(" +0012"), true},
        {Value("000"), false},
        {Value("yes"), true},
        {Value("True"), true},
        {Value("no"), false},
        {Value(""), false},
        {Value(0.5), true},
        {std::nullopt, false},
    };
    for (const auto& k : cases) {
        for (bool before : {false, true}) {
            settings_->allowAutomaticDiagnostics(before);
            Dictionary params;
            if (k.value) params["send"] = *k.value;
            expectSuccess(c->command("senddiagnostics", withToken("t", params)));
            EXPECT_EQ(settings_->sendDiagnosticsAllowed(), k.expected)
                << (k.value ? PropertyList::toXML(*k.value) : "absent");
        }
    }
    // The switches show in the next status reply.
    settings_->showNotifier(false);
    auto status = c->command("status", {});
    expectSuccess(status);
    EXPECT_EQ(*status->response()->find("settings"), Value(Dictionary{{"notifierEnabled", Value("0")},
                                                                      {"checkUpdatesEnabled", Value("0")},
                                                                      {"downloadUpdatesEnabled", Value("0")},
                                                                      {"sendDiagnosticsEnabled", Value("0")},
                                                                      {"stagingServerEnabled", Value("0")}}));
}

TEST_F(UIResponseTest, ASwitchOfAnotherKindIsRefusedWith203AndLeavesTheSwitchAsItWas) {
    signIn();
    auto c = connectionWithToken("t");
    const Value wrong[] = {Value(Dictionary{{"show", Value(true)}}), Value(Array{Value(true)}), Value(Data{1}),
                           Value(Date{1.0e8})};
    for (const Value& value : wrong) {
        SCOPED_TRACE(PropertyList::toXML(value));
        for (bool before : {false, true}) {
            settings_->showNotifier(before);
            settings_->allowAutomaticDiagnostics(before);
            settings_->setStagingMode(before);
            expectFailure(c->command("notifierstate", withToken("t", {{"show", value}})), "203", "TODO", "KavloError");
            expectFailure(c->command("senddiagnostics", withToken("t", {{"send", value}})), "203", "TODO",
                          "KavloError");
            expectFailure(c->command("usestaging", withToken("t", {{"enabled", value}})), "203", "TODO", "KavloError");
            EXPECT_EQ(settings_->shouldShowNotifier(), before);
            EXPECT_EQ(settings_->sendDiagnosticsAllowed(), before);
            EXPECT_EQ(settings_->isStagingMode(), before);
        }
    }
    // The refused "usestaging" did not sign the account out: the token still opens the commands.
    expectSuccess(c->command("notifierstate", withToken("t", {{"show", Value(true)}})));
    EXPECT_TRUE(settings_->shouldShowNotifier());
}

TEST_F(UIResponseTest, CommandsWhoseComponentIsAbsentAnswer204AfterTheirChecks) {
    signIn();
    auto c = connectionWithToken("t");
    const char* withoutToken[] = {"updatecheck", "opendashboard", "resetpassword", "getdashboardurl"};
    for (const char* name : withoutToken) {
        SCOPED_TRACE(name);
        expectFailure(c->command(name, {}), "204", "Command not available", "KavloError");
    }
    const char* needingToken[] = {"autoupdatecheck", "autoupdatedownload", "uninstall", "addchild", "enableparentmode"};
    for (const char* name : needingToken) {
        SCOPED_TRACE(name);
        expectFailure(c->command(name, {}), "202", "UI Interface Error", "Kavlo");
        expectFailure(c->command(name, withToken("t", {{"uid", Value("501")}, {"parameter", Value("stop")}})), "204",
                      "Command not available", "KavloError");
    }
    // Still one reply per request and the connection serving.
    expectSuccess(c->bare("keepalive"));
}

// Only "download" given as the text "1" fetches the package; any other value, the number 1
// among them, checks the feed alone. Against the feed stand-in, which offers a newer package.
TEST_F(UIResponseTest, UpdatecheckDownloadsOnlyWhenAskedWithTheText1) {
    standin::UpdateFeedStandin feed{{test::pkiFile("server-chain.pem"), test::pkiFile("server.key"), "/kavlo"}};
    ASSERT_TRUE(feed.start());
    standin::UpdateFeedStandin::Package package;
    package.version = "251";
    package.bytes = std::string(64 * 1024, 'k');
    feed.publish(package);
    KavloUpdateOptions options;
    options.updatesFolder = (root_.path() / "Updates").string();
    fs::create_directories(options.updatesFolder);
    options.currentPackageVersion = "250";
    options.shortVersion = "2.5.0";
    options.clock = clock_;
    options.caFile = test::pkiFile("ca.pem");
    auto update = std::make_shared<KavloUpdate>(store_, feed.feedURL(), nullptr, options);
    update->allowAutoDownload(false);  // a plain check then leaves the package where it is
    context_->setSoftwareUpdate(update);
    auto c = connectionWithToken("t");

    struct Case {
        const char* what;
        std::optional<Value> download;
        bool fetchesThePackage;
    };
    const Case cases[] = {
        {"the number 1", Value(std::int64_t{1}), false},
        {"absent", std::nullopt, false},
        {"true", Value(true), false},
        {"the text 1", Value("1"), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        clock_->advance(31);  // past the updater's 30 s between two plain checks
        const std::size_t feedsBefore = feed.feedRequests();
        const std::size_t packagesBefore = feed.packageRequests();
        Dictionary params;
        if (k.download) params["download"] = *k.download;
        expectSuccess(c->command("updatecheck", params));
        ASSERT_TRUE(test::eventually([&] {
            update->taskQueue()->sync([] {});
            update->downloadTaskQueue()->sync([] {});
            const auto s = update->updateInfo();
            return feed.feedRequests() > feedsBefore && !s.checkInProgress &&
                   !(s.updateDownloaded && s.downloadProgress < 100);
        })) << "the check never ended";
        EXPECT_EQ(feed.packageRequests() - packagesBefore, k.fetchesThePackage ? 1u : 0u);
        EXPECT_TRUE(update->updateInfo().updateAvailable);
        EXPECT_EQ(update->updateInfo().updateDownloaded, k.fetchesThePackage);
    }
    update->shutdown();
    feed.stop();
}

TEST_F(UIResponseTest, SignInAndMapCommandsCheckTheirParametersFirst) {
    signIn();
    auto c = connectionWithToken("t");
    const Value blank(Dictionary{{"email", Value(" \t")}, {"passwd", Value("PW")}});
    const Value noPassword(Dictionary{{"email", Value("p@example.com")}});
    for (const char* name : {"login", "firstlogin", "migratelogin"}) {
        SCOPED_TRACE(name);
        expectFailure(c->command(name, {}), "203", "TODO", "KavloError");
        expectFailure(c->command(name, {{"user", blank}}), "203", "TODO", "KavloError");
        expectFailure(c->command(name, {{"user", noPassword}}), "203", "TODO", "KavloError");
    }
    expectFailure(c->command("map", withToken("t")), "203", "TODO", "KavloError");
    expectFailure(c->command("map", withToken("t", {{"mapping", Value(Dictionary{})}})), "203", "TODO", "KavloError");
    expectFailure(c->command("map", {{"mapping", Value(Array{})}}), "202", "UI Interface Error", "Kavlo");
    // "register" answers at once with an empty reply; the registration runs on without it.
    auto reply = c->command("register", withToken("t"));
    expectSuccess(reply);
    ASSERT_TRUE(reply && reply->response() && reply->response()->asDictionary());
    EXPECT_EQ(reply->response()->asDictionary()->size(), 1u) << reply->body;
    expectSuccess(c->bare("keepalive"));
}

TEST_F(UIResponseTest, SyncnowAnswersWithTheAccountsErrorFromItsQueue) {
    Conn c(context_);
    ASSERT_TRUE(c.initialize());
    expectFailure(c.command("syncnow", {}), "101", "Missing or invalid credentials", "KavloError");
    signIn();
    expectFailure(c.command("syncnow", {}), "112", "Device not registered", "KavloError");
    // Two commands on one connection, each answered once.
    expectSuccess(c.bare("keepalive"));
    c.drain();
    EXPECT_EQ(c.wire().pendingEvents(), 0u);
}

TEST_F(UIResponseTest, UseStagingSwitchesTheServersAndSignsTheAccountOut) {
    signIn();
    addProfile("child-1", "Robin");
    user_->setKavloProfile(std::string("child-1"), 501, std::nullopt);
    auto c = connectionWithToken("t");
    expectSuccess(c->command("usestaging", withToken("t", {{"enabled", Value("1")}})));
    EXPECT_TRUE(settings_->isStagingMode());
    EXPECT_FALSE(user_->isValidUser());
    EXPECT_TRUE(user_->allKavloProfileUIDMapping().empty());
    // The token check now fails first on the missing credentials.
    expectFailure(c->command("notifierstate", withToken("t")), "202", "UI Interface Error", "Kavlo");
    auto status = c->command("status", {});
    expectSuccess(status);
    EXPECT_EQ(*status->response()->find("settings")->stringFor("stagingServerEnabled"), "1");
}

TEST_F(UIResponseTest, StatusReplyKeysFollowTheAccountAndTheRedirector) {
    auto redirector = std::make_shared<FakeRedirector>(7);
    context_->setDriver(redirector);
    Conn c(context_);
    ASSERT_TRUE(c.initialize());

    // No account: no filter without a text uid, and the sync block says so.
    for (const Dictionary& params : {Dictionary{}, Dictionary{{"macuser", Value(Dictionary{{"uid", Value(501)}})}},
                                     Dictionary{{"macuser", Value(Dictionary{{"uid", Value("x501")}})}}}) {
        auto e = c.command("status", params);
        expectSuccess(e);
        EXPECT_EQ(e->response()->find("filter"), nullptr) << e->body;
        EXPECT_NE(e->response()->find("update"), nullptr);
        EXPECT_EQ(*e->response()->find("sync"),
                  Value(Dictionary{{"synctime", Value("0.000000")},
                                   {"syncInProgress", Value("-1")},
                                   {"code", Value("0")},
                                   {"message", Value("Successful")},
                                   {"currentloginstatus", Value(std::int64_t{0})},
                                   {"currentdevicestatus", Value(std::int64_t{0})},
                                   {"persist", Value(std::to_string(store_->persistStatus()))}}))
            << e->body;
    }
    EXPECT_FALSE(redirector->askedOnItsQueue()) << "asked without a user to report on";

    // An unmapped user.
    auto unmapped = c.command("status", {{"macuser", Value(Dictionary{{"uid", Value("501")}})}});
    expectSuccess(unmapped);
    EXPECT_EQ(*unmapped->response()->find("filter"), Value(Dictionary{{"kavlodriverstatus", Value(std::int64_t{7})},
                                                                      {"filtering", Value("0")},
                                                                      {"hotspot", Value("0")},
                                                                      {"parentmodeenabled", Value("0")},
                                                                      {"loginprogress", Value(std::int64_t{0})}}))
        << unmapped->body;
    EXPECT_TRUE(redirector->askedOnItsQueue());

    // Signed in, mapped, in parent mode until sleep, with a bridge error carrying the server's code.
    signIn();
    addProfile("child-1", "Robin");
    user_->kavloProfileForIdentifier("child-1")->setDashboardURL("https://dash.example/d/TOKEN1");
    addProfile("child-2", "Sam");
    user_->setKavloProfile(std::string("child-1"), 501, std::nullopt);
    user_->setLoginProgress(99.9);
    user_->setLastSyncTime(7.5e8);
    user_->setSyncError(
        KavloErrors::errorWithCode(402, "Get Filter Tokens Error", Value(Dictionary{{"error_code", Value("105")}})));
    user_->setParentModeDict(Dictionary{{"key", Value("501")},
                                        {"mapping", Value(Array{Value(Dictionary{{"profileid", Value("child-2")}})})},
                                        {"durationString", Value("System Sleep")},
                                        {"endDate", Value(Date{7.6e8})}});
    auto mapped = c.command("status", {{"macuser", Value(Dictionary{{"uid", Value(" 501")}})}});
    expectSuccess(mapped);
    const Value& f = *mapped->response()->find("filter");
    EXPECT_EQ(*f.stringFor("filtering"), "1");
    EXPECT_EQ(*f.stringFor("profile"), "Robin");
    EXPECT_EQ(*f.stringFor("dashboardURL"), "https://dash.example/d/TOKEN1");
    EXPECT_EQ(f.find("profileImageURL"), nullptr) << "a missing picture address is left out";
    EXPECT_EQ(*f.stringFor("networkexempted"), "0");
    // " 501" is not the text "501": parent mode is for another spelling.
    EXPECT_EQ(*f.stringFor("parentmodeenabled"), "0");
    EXPECT_EQ(f.integerFor("loginprogress"), 99);
    EXPECT_EQ(f.integerFor("lastsyncerrorcode"), 105);
    const Value& s = *mapped->response()->find("sync");
    EXPECT_EQ(*s.stringFor("code"), "402");
    EXPECT_EQ(*s.stringFor("message"), "Get Filter Tokens Error");
    EXPECT_EQ(*s.stringFor("domain"), "KavloError");
    EXPECT_EQ(*s.stringFor("synctime"), "750000000.000000");
    EXPECT_EQ(s.find("syncInProgress"), nullptr);

    auto inParentMode = c.command("status", {{"macuser", Value(Dictionary{{"uid", Value("501")}})}});
    expectSuccess(inParentMode);
    const Value& p = *inParentMode->response()->find("filter");
    EXPECT_EQ(*p.stringFor("parentmodeenabled"), "1");
    EXPECT_EQ(*p.stringFor("durationstring"), "System Sleep");
    EXPECT_EQ(p.find("endDate"), nullptr) << "no end date for parent mode until sleep";
    EXPECT_EQ(*p.stringFor("parentmodeprofile"), "Sam");

    user_->setParentModeDict(Dictionary{{"key", Value("501")},
                                        {"mapping", Value(Array{Value(Dictionary{{"profileid", Value("child-2")}})})},
                                        {"durationString", Value("1 hour")},
                                        {"endDate", Value(Date{7.6e8})}});
    user_->setAuthenticationInProgress(true);
    auto timed = c.command("status", {{"macuser", Value(Dictionary{{"uid", Value("501")}})}});
    expectSuccess(timed);
    EXPECT_EQ(*timed->response()->find("filter")->find("endDate"), Value(Date{7.6e8}));
    EXPECT_EQ(*timed->response()->find("sync")->stringFor("syncInProgress"), "1");
    auto other = c.command("status", {{"macuser", Value(Dictionary{{"uid", Value("502")}})}});
    expectSuccess(other);
    EXPECT_EQ(*other->response()->find("filter")->stringFor("parentmodeenabled"), "0");
    EXPECT_EQ(*other->response()->find("filter")->stringFor("filtering"), "0");
}

TEST_F(UIResponseTest, FailureBodiesCarryCodeMessageAndDomain) {
    struct Case {
        Error error;
        Dictionary expected;
    };
    const Case cases[] = {
        {KavloErrors::errorWithCode(108, "Too soon since last authentication"),
         {{"code", Value("108")},
          {"message", Value("Too soon since last authentication")},
          {"domain", Value("KavloError")}}},
        {KavloErrors::errorWithCode(401, ""),
         {{"code", Value("401")}, {"message", Value("")}, {"domain", Value("KavloError")}}},
        {HTTPUIResponse::interfaceError(202),
         {{"code", Value("202")}, {"message", Value("UI Interface Error")}, {"domain", Value("Kavlo")}}},
        {Error("", -5), {{"code", Value("-5")}, {"message", Value("UI Interface Error")}}},
    };
    for (const auto& k : cases) {
        const Data body = HTTPUIResponse::responseBodyForError(k.error);
        auto parsed = PropertyList::parse(toString(body));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed.value, Value(Dictionary{{"response", Value(Dictionary{{"error", Value(k.expected)}})}}));
        const std::string header = toString(HTTPUIResponse::responseHeaderForError(k.error, body));
        EXPECT_EQ(header, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Type: text/xml\r\n\r\n");
    }
}

TEST_F(UIResponseTest, DecimalAndTrimReadingsKeepTheirEdges) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"501", 501},
        {"  -7x", -7},
        {"+0012", 12},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"x1", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(HTTPUIResponse::decimalIntegerFromText(k.text), k.value) << k.text;
    EXPECT_EQ(HTTPUIResponse::trimSpacesAndTabs("\t \u00a0a b\u2003\u202f "), "a b");
    EXPECT_EQ(HTTPUIResponse::trimSpacesAndTabs("\u200b"), "\u200b") << "a zero-width space is no space separator";
    EXPECT_EQ(HTTPUIResponse::trimSpacesAndTabs("\u3000\t"), "");
}

TEST_F(UIResponseTest, AnotherUsersUidNeedsTheTokenAndGraceTimeForNobodyIsRefusedHere) {
    // This connection's peer is uid 0 (never identified here); 501 is someone else.
    signIn();
    addProfile("child-1", "Robin");
    user_->setKavloProfile(std::string("child-1"), 501, std::nullopt);
    auto c = connectionWithToken("t");
    for (const char* name : {"getdashboardurl", "opendashboard", "requestgracetime"}) {
        SCOPED_TRACE(name);
        expectFailure(c->command(name, {{"uid", Value("501")}}), "202", "UI Interface Error", "Kavlo");
        // With the token the request goes on, to the missing account service.
        expectFailure(c->command(name, withToken("t", {{"uid", Value(std::int64_t{501})}})), "204",
                      "Command not available", "KavloError");
    }
    // Nobody is mapped to uid 0: answered at once, without the account service.
    expectFailure(c->command("requestgracetime", {{"uid", Value("0")}, {"time", Value("15")}}), "203",
                  "Request Grace Time Error", "KavloError");
}

}  // namespace
}  // namespace kavlo
