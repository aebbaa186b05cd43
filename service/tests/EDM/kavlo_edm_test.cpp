#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"
#include "platform/tls/SystemTrust.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/EDM/KavloEDM.h"
#include "service/KavloService/Proxy/TLS/HTTPSCertificateStore.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/EdmStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using standin::EdmStandin;

namespace {

Data fileBytes(const std::string& path) { return toData(test::readFile(path)); }

struct Recorder : EDMProtocol {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void didReceiveScreenTimeConfiguration(const Value&, const std::string& id) override { add("+st " + id); }
    void didReceiveScreenTimeOverridesConfiguration(const Dictionary& c, const std::string& id) override {
        const Value v(c);
        add("+ov " + id + " " + (v.stringFor("ManagedUserUUID") ? *v.stringFor("ManagedUserUUID") : "-"));
    }
    void didRemoveScreenTimeConfiguration(const Value&, const std::string& id) override { add("-st " + id); }
    void didRemoveScreenTimeOverridesConfiguration(const Dictionary&, const std::string& id) override {
        add("-ov " + id);
    }
    void didReceiveForceSyncNotification() override { add("force"); }
};

// Hands the screen-time reports to an account, as the service does.
struct AccountReports : EDMProtocol {
    explicit AccountReports(std::shared_ptr<KavloUser> u) : user(std::move(u)) {}
    void didReceiveScreenTimeConfiguration(const Value& c, const std::string& id) override {
        user->updateWithScreenTimeConfiguration(c, id);
    }
    void didReceiveScreenTimeOverridesConfiguration(const Dictionary& c, const std::string& id) override {
        user->updateWithScreenTimeOverridesConfiguration(c, id);
    }
    void didRemoveScreenTimeConfiguration(const Value& c, const std::string& id) override {
        user->removeProfilesWithScreenTimeConfiguration(c, id);
    }
    void didRemoveScreenTimeOverridesConfiguration(const Dictionary& c, const std::string& id) override {
        user->removeProfilesWithScreenTimeOverridesConfiguration(c, id);
    }
    void didReceiveForceSyncNotification() override {}
    std::shared_ptr<KavloUser> user;
};

template <class T>
T await(std::future<T>& f) {
    // A guard against a hang, not a timing assertion.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ADD_FAILURE() << "no completion";
    return f.get();
}

class KavloEDMTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = test::openStore(root, clock);
        device = std::make_shared<KavloDevice>(store, machine, std::nullopt);
        device->setUdid("UDID-1");
        device->setUuid("REG-UUID-7");
        device->setSerialNumber("PF2ABCDE");
        device->setEthernetMACHash("c0ffee");
        device->setName("Family Laptop");
        device->setOsversion("12.5.0");
    }

    EdmStandin::Options standinOptions(const std::string& chain = "server-chain.pem",
                                       const std::string& key = "server.key") {
        EdmStandin::Options o;
        o.certificateChainFile = test::pkiFile(chain);
        o.keyFile = test::pkiFile(key);
        o.clientCaFile = test::pkiFile("ca.pem");
        o.identityBundle = fileBytes(test::pkiFile("client.p12"));
        o.identityPassword = "test";
        return o;
    }
    // The stand-in issues an identity of its own and trusts only that one.
    EdmStandin::Options issuingOptions() {
        EdmStandin::Options o = standinOptions();
        o.clientCaFile.clear();
        o.identityBundle.clear();
        o.identityPassword.clear();
        return o;
    }

    std::shared_ptr<KavloEDM> makeEDM(EDMIdentityImport import = {}, std::shared_ptr<EDMProtocol> delegate = nullptr) {
        KavloEDMOptions o;
        o.clock = clock;
        o.caFile = test::pkiFile("ca.pem");
        o.importIdentity = std::move(import);
        if (!delegate) delegate = recorder;
        return KavloEDM::create(device, store, delegate, o);
    }

    OptError enrol(KavloEDM& edm, const std::string& url) {
        std::promise<OptError> p;
        auto f = p.get_future();
        edm.setupWithProfileURLString(url, [&p](OptError e) { p.set_value(e); });
        return await(f);
    }
    OptError checkin(KavloEDM& edm) {
        std::promise<OptError> p;
        auto f = p.get_future();
        edm.checkinWithCompletionHandler([&p](OptError e) { p.set_value(e); });
        return await(f);
    }
    std::pair<std::optional<Value>, OptError> idle(KavloEDM& edm) {
        std::promise<std::pair<std::optional<Value>, OptError>> p;
        auto f = p.get_future();
        edm.sendIdleCommand([&p](std::optional<Value> v, OptError e) { p.set_value({v, e}); });
        return await(f);
    }
    Value storedRecord() {
        auto r = store->secureDictionaryForKey(KavloEDM::kParamsKey);
        return r ? Value(*r) : Value();
    }
    void drain(KavloEDM& edm) {
        edm.taskQueue()->sync([] {});
    }

    test::TempRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeDeviceInfo> machine = std::make_shared<FakeDeviceInfo>();
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

}  // namespace

TEST_F(KavloEDMTest, EnrolsChecksInWithTheIssuedIdentityAndReusesItAfterARestart) {
    EdmStandin server(issuingOptions());
    ASSERT_TRUE(server.start());
    auto edm = makeEDM();
    ASSERT_FALSE(enrol(*edm, server.profileURL()));
    EXPECT_TRUE(edm->hasClientIdentity());
    ASSERT_FALSE(checkin(*edm));
    EXPECT_TRUE(edm->isCheckinDone());

    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[0].stringFor("MessageType"), "Authenticate");
    EXPECT_EQ(*messages[0].stringFor("Topic"), "Topic");
    EXPECT_EQ(*messages[0].stringFor("UDID"), "UDID-1");
    EXPECT_EQ(*messages[1].stringFor("MessageType"), "TokenUpdate");
    EXPECT_EQ(*messages[1].stringFor("Type"), "macos");
    EXPECT_EQ(*messages[1].stringFor("SerialNumber"), "PF2ABCDE");
    EXPECT_EQ(*messages[1].stringFor("OSVersion"), "12.5.0");
    EXPECT_EQ(*messages[1].stringFor("DeviceName"), "Family Laptop");
    // TokenUpdate rode on the Authenticate connection.
    EXPECT_EQ(server.connectionCount(), 1);

    // The framing, byte for byte: bare host, no blank after "Connection:".
    const auto requests = server.requests();
    const std::string body = bodyOf(requests[0]);
    EXPECT_EQ(requests[0], "PUT / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection:keep-alive\r\n\r\n" + body);
    EXPECT_EQ(body, PropertyList::toXML(messages[0]));

    drain(*edm);
    Value record = storedRecord();
    EXPECT_EQ(*record.stringFor("CHECKIN_STATUS_KEY"), "DONE");
    EXPECT_TRUE(record.dataFor("CLIENT_IDENT_CERT_DATA_KEY"));
    EXPECT_EQ(*record.stringFor("EDM_SERVER_URL_KEY"), server.serverURL());

    // A restart reads the identity back and presents it.
    edm.reset();
    auto again = makeEDM();
    EXPECT_TRUE(again->isCheckinDone());
    EXPECT_TRUE(again->hasClientIdentity());
    auto [reply, error] = idle(*again);
    EXPECT_FALSE(error) << error->localizedDescription();
    EXPECT_FALSE(reply);
    EXPECT_EQ(*server.messages().back().stringFor("Status"), "Idle");

    // Check-out: the record says so at once; the message goes 2 s later.
    again->checkOut();
    drain(*again);
    EXPECT_EQ(*storedRecord().stringFor("CHECKIN_STATUS_KEY"), "NOTDONE");
    clock->advance(2.0);
    test::eventually([&] { return server.messages().size() >= 4; }, std::chrono::seconds(60));
    ASSERT_EQ(server.messages().size(), 4u);
    EXPECT_EQ(*server.messages().back().stringFor("MessageType"), "CheckOut");
    again.reset();
    EXPECT_FALSE(makeEDM()->isCheckinDone());
}

// The service hands the import to its certificate store: the identity is kept there under
// "MDMCERT", is the one presented to the server, and is there again after a restart.
TEST_F(KavloEDMTest, TheIssuedIdentityIsKeptInTheCertificateStore) {
    const Deployment deployment({{"KAVLO_ROOT", root.path().string()},
                                 {"KAVLO_KEYCHAIN_PASSWORD", "tqz5w8rhe"},
                                 {"KAVLO_ORGANISATION_NAME", "Kavlo Test"}});
    auto openStore = [&] {
        SystemTrustOptions trust;
        trust.updateTool.clear();
        HTTPSCertificateStore::Options o;
        o.clock = clock;
        o.systemTrust = std::make_shared<SystemTrust>(deployment, trust);
        o.keyFileIterations = 1000;
        return HTTPSCertificateStore::create(deployment, o);
    };
    auto importInto = [](std::shared_ptr<HTTPSCertificateStore> certs) -> EDMIdentityImport {
        return [certs](const std::string& name, const Data& bundle, const std::string& password) {
            return certs->importBundle(name, bundle, password);
        };
    };
    EdmStandin server(issuingOptions());
    ASSERT_TRUE(server.start());
    auto certs = openStore();
    ASSERT_FALSE(certs->importedIdentity(KavloEDM::kIdentityName));
    auto edm = makeEDM(importInto(certs));
    ASSERT_FALSE(enrol(*edm, server.profileURL()));
    auto kept = certs->importedIdentity(KavloEDM::kIdentityName);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->certificate.commonName().value_or(""), server.issuedCommonName());
    // The server's client-certificate check passes with it.
    ASSERT_FALSE(checkin(*edm));
    ASSERT_EQ(server.messages().size(), 2u);

    drain(*edm);
    edm.reset();
    certs.reset();
    auto certsAgain = openStore();
    auto again = makeEDM(importInto(certsAgain));
    ASSERT_TRUE(again->hasClientIdentity());
    ASSERT_TRUE(certsAgain->importedIdentity(KavloEDM::kIdentityName));
    auto [reply, error] = idle(*again);
    EXPECT_FALSE(error) << error->localizedDescription();
    EXPECT_EQ(*server.messages().back().stringFor("Status"), "Idle");
}

TEST_F(KavloEDMTest, MalformedEnrolmentProfilesFailWithUnexpectedFormat) {
    struct Case {
        const char* name;
        Value profile;
    };
    Dictionary identity;
    identity["PayloadContent"] = fileBytes(test::pkiFile("client.p12"));
    identity["Password"] = "test";
    Dictionary mdm;
    mdm["ServerURL"] = "https://127.0.0.1:1/mdm";
    Dictionary wrongType = identity;
    wrongType["PayloadContent"] = "not bytes";
    Dictionary badBundle = identity;
    badBundle["Password"] = "wrong";
    const std::vector<Case> cases = {
        {"one entry", Value(dict({{"PayloadContent", Array{Value(identity)}}}))},
        {"no list", Value(dict({{"PayloadContent", "x"}}))},
        {"identity bytes as text", Value(dict({{"PayloadContent", Array{Value(wrongType), Value(mdm)}}}))},
        {"no server URL", Value(dict({{"PayloadContent", Array{Value(identity), Value(Dictionary{})}}}))},
        {"bundle does not open", Value(dict({{"PayloadContent", Array{Value(badBundle), Value(mdm)}}}))},
        {"not a plist", Value("garbage")},
    };
    EdmStandin server(standinOptions());
    ASSERT_TRUE(server.start());
    auto edm = makeEDM();
    for (const auto& c : cases) {
        server.setProfileBody(c.profile.isString() ? std::string("<<garbage") : PropertyList::toXML(c.profile));
        auto error = enrol(*edm, server.profileURL());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, kavloerror::kEDMFormat) << c.name;
        EXPECT_EQ(error->localizedDescription(), "Unexpected Format") << c.name;
    }
    // Plain HTTP is never used for the identity bundle.
    auto error = enrol(*edm, "http://127.0.0.1:1/profile");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, urlerror::kUnsupportedURL);
}

TEST_F(KavloEDMTest, CommandsAreCarriedOutAndAnsweredOnTheIdleConnection) {
    EdmStandin server(standinOptions());
    ASSERT_TRUE(server.start());
    auto edm = makeEDM();
    ASSERT_FALSE(enrol(*edm, server.profileURL()));
    ASSERT_FALSE(checkin(*edm));

    Dictionary screenTime;
    screenTime["PayloadIdentifier"] = "com.kavlo.edm.kavlosorvel.screentime.1";
    screenTime["PayloadUUID"] = "U1";
    screenTime["PayloadContent"] = Array{};
    Dictionary vpn;
    vpn["PayloadIdentifier"] = "com.apple.vpn.managed.x";
    vpn["PayloadUUID"] = "U2";
    auto cmd = [](const char* uuid, Dictionary command) {
        Dictionary d;
        d["CommandUUID"] = uuid;
        d["Command"] = std::move(command);
        return d;
    };
    auto install = [](const Dictionary& profile) { return toData(PropertyList::toXML(Value(profile))); };
    server.queueCommand(cmd("c1", dict({{"RequestType", "DeviceInformation"}})));
    server.queueCommand(cmd("c2", dict({{"RequestType", "InstallProfile"}, {"Payload", install(screenTime)}})));
    server.queueCommand(cmd("c3", dict({{"RequestType", "InstallProfile"}, {"Payload", install(vpn)}})));
    server.queueCommand(cmd("c4", dict({{"RequestType", "ProfileList"}})));
    server.queueCommand(cmd("c5", dict({{"RequestType", "InstallProfile"}, {"Payload", toData("not a plist")}})));
    server.queueCommand(cmd("c6", dict({{"RequestType", "Reboot"}})));
    server.queueCommand(cmd("c7", dict({{"RequestType", "InstalledApplicationList"}})));
    server.queueCommand(
        cmd("c8", dict({{"RequestType", "RemoveProfile"}, {"Identifier", "com.kavlo.edm.kavlosorvel.screentime.1"}})));
    server.queueCommand(cmd("c9", dict({{"RequestType", "ForceSync"}})));

    auto [reply, error] = idle(*edm);
    EXPECT_FALSE(error) << error->localizedDescription();
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u + 1u + 9u);
    std::map<std::string, Value> results;
    for (std::size_t i = 3; i < messages.size(); ++i) results[*messages[i].stringFor("CommandUUID")] = messages[i];

    struct Expect {
        const char* uuid;
        const char* status;
    };
    for (const Expect& e : std::vector<Expect>{{"c1", "Acknowledged"},
                                               {"c2", "Acknowledged"},
                                               {"c3", "Acknowledged"},
                                               {"c4", "Acknowledged"},
                                               {"c5", "Error"},
                                               {"c6", "Error"},
                                               {"c7", "Acknowledged"},
                                               {"c8", "Acknowledged"},
                                               {"c9", "Acknowledged"}}) {
        EXPECT_EQ(*results[e.uuid].stringFor("Status"), e.status) << e.uuid;
        EXPECT_EQ(*results[e.uuid].stringFor("UDID"), "UDID-1") << e.uuid;
    }
    EXPECT_TRUE(results["c5"].arrayFor("ErrorChain"));
    const Dictionary* q = results["c1"].dictionaryFor("QueryResponses");
    ASSERT_TRUE(q);
    EXPECT_EQ(*Value(*q).stringFor("DeviceID"), "REG-UUID-7");
    EXPECT_EQ(*Value(*q).stringFor("EthernetMACs"), "c0ffee");
    const Array* list = results["c4"].arrayFor("ProfileList");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(*(*list)[1].stringFor("PayloadUUID"), "U2");
    // The machine's software is not the server's to list: the answer is an empty list.
    const Array* applications = results["c7"].arrayFor("InstalledApplicationList");
    ASSERT_TRUE(applications);
    EXPECT_TRUE(applications->empty()) << applications->size() << " applications sent";

    // The VPN profile reaches no delegate operation.
    EXPECT_EQ(recorder->all(), (std::vector<std::string>{"+st com.kavlo.edm.kavlosorvel.screentime.1",
                                                         "-st com.kavlo.edm.kavlosorvel.screentime.1", "force"}));
    ASSERT_EQ(edm->arrayFromEDMProfiles().size(), 1u);
}

// The connection of the check-in stays open after its 200 replies; the next poll still fetches the
// commands that were queued meanwhile, on that same connection.
TEST_F(KavloEDMTest, APollAfterCheckinFetchesQueuedCommandsOnTheOpenConnection) {
    EdmStandin server(standinOptions());
    ASSERT_TRUE(server.start());
    auto edm = makeEDM();
    ASSERT_FALSE(enrol(*edm, server.profileURL()));
    ASSERT_FALSE(checkin(*edm));
    ASSERT_EQ(server.connectionCount(), 1);

    Dictionary command;
    command["CommandUUID"] = "f1";
    command["Command"] = dict({{"RequestType", "ForceSync"}});
    server.queueCommand(command);
    edm->startWaitingForCommands();
    edm->sync();

    ASSERT_TRUE(test::eventually([&] { return server.messages().size() >= 4u; }));
    EXPECT_TRUE(test::eventually([&] { return recorder->all() == std::vector<std::string>{"force"}; }));
    auto messages = server.messages();
    EXPECT_EQ(*messages[2].stringFor("Status"), "Idle");
    EXPECT_EQ(*messages[3].stringFor("CommandUUID"), "f1");
    EXPECT_EQ(*messages[3].stringFor("Status"), "Acknowledged");
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(KavloEDMTest, ScreenTimeProfilesFromTheChannelChangeTheChildsTablesAndOverride) {
    EdmStandin server(standinOptions());
    ASSERT_TRUE(server.start());
    auto world = test::makeFilterAccountWorld(store, machine, clock, "REG-UUID-7", "filter.test");
    world.setSingleProfile("token");
    auto reports = std::make_shared<AccountReports>(world.user);  // held weakly by the client
    auto edm = makeEDM({}, reports);
    ASSERT_FALSE(enrol(*edm, server.profileURL()));
    ASSERT_FALSE(checkin(*edm));

    const double removal = clock->wallNow() + 60;
    Dictionary screenTime{
        {"PayloadIdentifier", "com.kavlo.edm.kavlosorvel.screentime.7"},
        {"PayloadUUID", "ST7"},
        {"PayloadContent", Array{Value(Dictionary{
                               {"UserUUID", "child-1"},
                               {"ScreenTimes", Array{Value(Dictionary{{"StartTime", 10800}, {"EndTime", 11200}})}}})}}};
    Dictionary override{{"PayloadIdentifier", "com.kavlo.edm.kavlosorvel.screentimeoverride.7"},
                        {"PayloadUUID", "OV7"},
                        {"UserUUID", "child-1"},
                        {"OverrideType", 1},
                        {"RemovalDate", Date{absoluteFromUnix(removal)}}};
    auto install = [](const char* uuid, const Dictionary& profile) {
        return dict({{"CommandUUID", uuid},
                     {"Command", dict({{"RequestType", "InstallProfile"},
                                       {"Payload", toData(PropertyList::toXML(Value(profile)))}})}});
    };
    server.queueCommand(install("i1", screenTime));
    server.queueCommand(install("i2", override));
    auto [reply, error] = idle(*edm);
    ASSERT_FALSE(error) << error->localizedDescription();

    const KavloProfilePtr child = world.user->kavloProfileForIdentifier("child-1");
    const auto tables = child->dailyScreenTimes();
    ASSERT_TRUE(tables);
    ASSERT_EQ(tables->size(), 7u);
    const Data monday = (*tables)[1]->minuteOfDay();
    ASSERT_EQ(monday.size(), 1440u);
    EXPECT_EQ(monday[479], 1);
    EXPECT_EQ(monday[480], 0);
    EXPECT_EQ(monday[719], 0);
    EXPECT_EQ(monday[720], 1);
    const auto overrides = child->edmScreenTimeOverrides();
    ASSERT_TRUE(overrides);
    const LocalDateTime end = LocalTime::partsAtUnix(removal);
    const std::int64_t expectedEnd =
        removal < LocalTime::nextMidnightUnix(clock->wallNow()) ? end.hour * 60 + end.minute : 1440;
    EXPECT_EQ(overrides->at("endTime"), Value(expectedEnd));
    EXPECT_EQ(overrides->at("overrideType"), Value(std::int64_t{1}));

    server.queueCommand(dict({{"CommandUUID", "r1"},
                              {"Command", dict({{"RequestType", "RemoveProfile"},
                                                {"Identifier", "com.kavlo.edm.kavlosorvel.screentime.7"}})}}));
    auto [reply2, error2] = idle(*edm);
    ASSERT_FALSE(error2);
    EXPECT_FALSE(child->dailyScreenTimes());
    EXPECT_TRUE(child->edmScreenTimeOverrides()) << "the override has a profile of its own";
}

TEST(KavloEDMDisconnectTable, EachCauseTakesItsStep) {
    struct Case {
        const char* name;
        HTTPExchangeFailure failure;
        const char* domain;
        bool secured;
        int flag;
        KavloEDM::Ending ending;
    };
    const std::vector<Case> cases = {
        {"handshake at the first flag", HTTPExchangeFailure::kConnection, kSSLErrorDomain, false, 0,
         KavloEDM::Ending::kStepDown},
        {"handshake at TLS 1.2 stops", HTTPExchangeFailure::kConnection, kSSLErrorDomain, false, 1,
         KavloEDM::Ending::kUnableToConnect},
        {"refused connection", HTTPExchangeFailure::kConnection, kURLErrorDomain, false, 0,
         KavloEDM::Ending::kUnableToConnect},
        {"not started", HTTPExchangeFailure::kNotStarted, kURLErrorDomain, false, 0,
         KavloEDM::Ending::kUnableToConnect},
        {"lost after TLS", HTTPExchangeFailure::kConnection, kURLErrorDomain, true, 0,
         KavloEDM::Ending::kDisconnectedWithError},
        {"time-out after TLS", HTTPExchangeFailure::kTimedOut, kURLErrorDomain, true, 1,
         KavloEDM::Ending::kDisconnectedWithError},
        {"TLS alert after the handshake", HTTPExchangeFailure::kConnection, kSSLErrorDomain, true, 0,
         KavloEDM::Ending::kDisconnectedWithError},
        {"refused header", HTTPExchangeFailure::kBadHeader, kURLErrorDomain, true, 0, KavloEDM::Ending::kBadHeader},
        {"oversized body", HTTPExchangeFailure::kBadBody, kURLErrorDomain, true, 0, KavloEDM::Ending::kBadHeader},
    };
    for (const auto& c : cases) {
        HTTPExchangeResult r;
        r.failure = c.failure;
        r.error = Error::make(c.domain, -1, "x");
        r.secured = c.secured;
        EXPECT_EQ(KavloEDM::classify(r, c.flag), c.ending) << c.name;
    }
}

TEST_F(KavloEDMTest, AnUntrustedServerIsRefusedAfterOneStepDownAndTheFlagReturnsToZero) {
    EdmStandin good(standinOptions());
    ASSERT_TRUE(good.start());
    EdmStandin untrusted(standinOptions("untrusted.pem", "untrusted.key"));
    ASSERT_TRUE(untrusted.start());
    auto edm = makeEDM();
    // The profile names the untrusted command server.
    Dictionary identity;
    identity["PayloadContent"] = fileBytes(test::pkiFile("client.p12"));
    identity["Password"] = "test";
    Dictionary mdm;
    mdm["ServerURL"] = untrusted.serverURL();
    good.setProfileBody(PropertyList::toXML(Value(dict({{"PayloadContent", Array{Value(identity), Value(mdm)}}}))));
    ASSERT_FALSE(enrol(*edm, good.profileURL()));
    auto error = checkin(*edm);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kavloerror::kEDMConnection);
    EXPECT_TRUE(untrusted.messages().empty());
    EXPECT_EQ(untrusted.connectionCount(), 2);
    EXPECT_EQ(edm->sslVersionFlag(), 0);
}

// A server that fails every handshake offering TLS 1.3: one step down to 1.2 and the check-in
// goes through there; nothing below 1.2 is ever offered.
TEST_F(KavloEDMTest, AServerRefusingTls13IsReachedAfterOneStepDownToTls12) {
    EdmStandin::Options o = issuingOptions();
    o.refuseTls13 = true;
    EdmStandin server(o);
    ASSERT_TRUE(server.start());
    auto edm = makeEDM();
    ASSERT_FALSE(enrol(*edm, server.profileURL()));
    auto error = checkin(*edm);
    ASSERT_FALSE(error) << error->localizedDescription();
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_EQ(server.negotiatedVersions(), std::vector<std::string>{"TLSv1.2"});
    EXPECT_EQ(edm->sslVersionFlag(), 1);
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[1].stringFor("MessageType"), "TokenUpdate");
}

TEST_F(KavloEDMTest, AClientWithoutTheIdentityIsRefusedByTheServer) {
    EdmStandin server(standinOptions());
    ASSERT_TRUE(server.start());
    Dictionary record;
    record["CHECKIN_STATUS_KEY"] = "DONE";
    record["EDM_SERVER_URL_KEY"] = server.serverURL();
    record["EDM_PROFILES_KEY"] = Array{};
    store->updateSecureDictionary(record, KavloEDM::kParamsKey);
    auto edm = makeEDM();
    EXPECT_FALSE(edm->hasClientIdentity());
    auto [reply, error] = idle(*edm);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kavloerror::kEDMConnection);
    EXPECT_TRUE(server.messages().empty());
}

TEST_F(KavloEDMTest, AMisbehavingServerEndsTheExchangeAndTheNextOneStarts) {
    struct Case {
        EdmStandin::Misbehaviour m;
        std::int64_t code;
    };
    EdmStandin server(standinOptions());
    ASSERT_TRUE(server.start());
    auto edm = makeEDM();
    ASSERT_FALSE(enrol(*edm, server.profileURL()));
    std::mutex logMutex;
    std::vector<std::string> lines;
    log::resetSinks();
    log::addCallbackSink([&](log::Level, const std::string& line) {
        std::lock_guard lock(logMutex);
        lines.push_back(line);
    });
    struct SinkRemover {
        ~SinkRemover() { log::resetSinks(); }
    } sinkRemover;
    for (const Case& c : std::vector<Case>{{EdmStandin::Misbehaviour::kCloseMidReply, kavloerror::kEDMConnection},
                                           {EdmStandin::Misbehaviour::kOversizedBody, kavloerror::kEDMFormat},
                                           {EdmStandin::Misbehaviour::kStatus500, kavloerror::kEDMStatus},
                                           {EdmStandin::Misbehaviour::kStatus500Page, kavloerror::kEDMStatus}}) {
        SCOPED_TRACE(static_cast<int>(c.m));
        {
            std::lock_guard lock(logMutex);
            lines.clear();
        }
        server.setMisbehaviour(c.m);
        auto [reply, error] = idle(*edm);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code);
        if (c.code == kavloerror::kEDMStatus) {
            // The status is what happened, whatever page came with it.
            EXPECT_EQ(error->localizedDescription(), "Received 500 as Status Code");
            std::lock_guard lock(logMutex);
            const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("EDM: the server answered with status 500") != std::string::npos;
            });
            EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
        }
    }
    // A stall ends at the exchange's time limit instead of holding every later exchange.
    server.setMisbehaviour(EdmStandin::Misbehaviour::kStall);
    std::promise<OptError> p;
    auto f = p.get_future();
    edm->sendIdleCommand([&p](std::optional<Value>, OptError e) { p.set_value(e); });
    test::eventually([&] { return server.messages().size() >= 4; }, std::chrono::seconds(60));
    auto [r2, busy] = idle(*edm);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code, kavloerror::kEDMBusy);
    clock->advance(200);
    auto stalled = await(f);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->code, kavloerror::kEDMConnection);
    server.setMisbehaviour(EdmStandin::Misbehaviour::kNone);
    EXPECT_FALSE(idle(*edm).second);
}

TEST_F(KavloEDMTest, NextSyncIntervalFollowsPollingOverridesAndTheFiveSecondFloor) {
    const double now = clock->wallNow();
    auto seedOverride = [&](double removalIn) {
        Dictionary p;
        p["PayloadIdentifier"] = "com.kavlo.edm.kavlosorvel.screentimeoverride.a";
        p["PayloadUUID"] = "O1";
        p["UserUUID"] = "child";
        p["RemovalDate"] = Date{now + removalIn - 978307200.0};
        Dictionary record;
        record["CHECKIN_STATUS_KEY"] = "DONE";
        record["EDM_PROFILES_KEY"] = Array{Value(p)};
        store->updateSecureDictionary(record, KavloEDM::kParamsKey);
    };
    {
        auto edm = makeEDM();
        EXPECT_EQ(edm->nextSyncInterval(), 0);  // never synced
        edm->sync();
        EXPECT_EQ(edm->nextSyncInterval(), 86400);
        edm->startWaitingForCommands();
        EXPECT_EQ(edm->nextSyncInterval(), 30);
    }
    {
        seedOverride(12);
        auto edm = makeEDM();
        edm->sync();
        edm->startWaitingForCommands();
        EXPECT_EQ(edm->nextSyncInterval(), 12);
    }
    {
        seedOverride(-1);
        auto edm = makeEDM();
        edm->sync();
        // Overdue right after a sync: wait out the 5 s floor rather than loop.
        clock->advance(2);
        EXPECT_EQ(edm->nextSyncInterval(), 3);
        clock->advance(4);
        EXPECT_EQ(edm->nextSyncInterval(), 0);
        // The sync removes the expired override and tells the delegate.
        edm->sync();
        drain(*edm);
        drain(*edm);
        EXPECT_TRUE(edm->arrayFromEDMProfiles().empty());
        EXPECT_EQ(recorder->all().back(), "-ov com.kavlo.edm.kavlosorvel.screentimeoverride.a");
        // A last sync in the future counts as now.
        clock->setWallTime(clock->wallNow() - 1000);
        EXPECT_EQ(edm->nextSyncInterval(), 86400);
    }
}

TEST(EDMProfileTest, TheIdentifierPrefixPicksTheKind) {
    struct Case {
        std::optional<std::string> id;
        EDMProfile::Type type;
    };
    for (const Case& c : std::vector<Case>{
             {"com.apple.vpn.managed.1", EDMProfile::kVPN},
             {"com.kavlo.edm.kavlosorvel.globalproxy.x", EDMProfile::kGlobalProxy},
             {"com.kavlo.edm.kavlosorvel.screentime.x", EDMProfile::kScreenTime},
             {"com.kavlo.edm.kavlosorvel.screentimeoverride.x", EDMProfile::kScreenTimeOverride},
             {"COM.apple.vpn.managed.1", EDMProfile::kOther},
             {"com.kavlo.edm.kavlosorvel.screentime", EDMProfile::kOther},
             {std::nullopt, EDMProfile::kOther},
         }) {
        EXPECT_EQ(EDMProfile::typeForIdentifier(c.id), c.type) << c.id.value_or("(none)");
    }
    Dictionary p;
    p["PayloadIdentifier"] = "com.kavlo.edm.kavlosorvel.screentimeoverride.x";
    p["UserUUID"] = "child-1";
    p["OverrideType"] = "block";
    auto profile = EDMProfile::profileWithPayloadDictionary(Value(p));
    ASSERT_TRUE(profile);
    auto c = profile->screenTimeOverridesConfiguration();
    ASSERT_TRUE(c);
    EXPECT_EQ(*Value(*c).stringFor("ManagedUserUUID"), "child-1");
    EXPECT_FALSE(EDMProfile::profileWithPayloadDictionary(Value("x")));
    EXPECT_FALSE(EDMProfile::profileWithPayloadData(toData("nope")));
}

TEST_F(KavloEDMTest, StoredProfilesAreReplayedAndAResetReportsEachAsRemoved) {
    Dictionary st = dict({{"PayloadIdentifier", "com.kavlo.edm.kavlosorvel.screentime.a"},
                          {"PayloadUUID", "A"},
                          {"PayloadContent", Array{}}});
    Dictionary vpn = dict({{"PayloadIdentifier", "com.apple.vpn.managed.b"}, {"PayloadUUID", "B"}});
    Dictionary ov = dict({{"PayloadIdentifier", "com.kavlo.edm.kavlosorvel.screentimeoverride.c"},
                          {"PayloadUUID", "C"},
                          {"UserUUID", "child"}});
    Dictionary record;
    record["CHECKIN_STATUS_KEY"] = "DONE";
    record["EDM_PROFILE_URL_KEY"] = "https://127.0.0.1:1/profile";
    record["EDM_PROFILES_KEY"] = Array{Value(st), Value("not a profile"), Value(vpn), Value(ov)};
    store->updateSecureDictionary(record, KavloEDM::kParamsKey);

    auto edm = makeEDM();
    ASSERT_EQ(edm->arrayFromEDMProfiles().size(), 3u);
    edm->replayProfiles();
    drain(*edm);
    EXPECT_EQ(recorder->all(), (std::vector<std::string>{"+st com.kavlo.edm.kavlosorvel.screentime.a",
                                                         "+ov com.kavlo.edm.kavlosorvel.screentimeoverride.c child"}));
    edm->resetKavloEDM();
    EXPECT_EQ(recorder->all().size(), 4u);
    EXPECT_EQ(recorder->all()[2], "-st com.kavlo.edm.kavlosorvel.screentime.a");
    EXPECT_EQ(recorder->all()[3], "-ov com.kavlo.edm.kavlosorvel.screentimeoverride.c");
    const Value stored = storedRecord();
    EXPECT_EQ(*stored.stringFor("CHECKIN_STATUS_KEY"), "NOTDONE");
    EXPECT_EQ(*stored.stringFor("EDM_PROFILE_URL_KEY"), "https://127.0.0.1:1/profile");
    EXPECT_TRUE(stored.arrayFor("EDM_PROFILES_KEY")->empty());
    EXPECT_FALSE(stored.find("CLIENT_IDENT_CERT_DATA_KEY"));
}
