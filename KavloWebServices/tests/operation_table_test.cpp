// Every operation method through the library to the XML stand-in over HTTPS and back: the request
// the stand-in checked (envelope, signature, only declared elements, the shape's blocks and the
// method's own keys, lists as arrays of items), and an answer holding every record and list its
// definition declares, each record with every property, read into the right record classes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "KavloWebServices/DataTypes/WSApi.h"
#include "KavloWebServices/DataTypes/WSClient.h"
#include "KavloWebServices/DataTypes/WSSession.h"
#include "KavloWebServices/DataTypes/WSStatus.h"
#include "KavloWebServices/DataTypes/WSUser.h"
#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/WebServiceSession.h"
#include "KavloWebServices/Private/XMLAdditions.h"
#include "KavloWebServices/tests/OperationTable.h"
#include "KavloWebServices/tests/XmlStandinFixture.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "tests/doubles/ManualClock.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/TestEnv.h"

using namespace kws;
using namespace kws::test;
using kavlo::standin::XmlStandin;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientKey = "table-client-key";
constexpr const char* kPlaceholder = "Ph8-char";
constexpr const char* kEmail = "parent@example.com";
// How deep answers nest records inside records.
constexpr int kAnswerDepth = 2;

enum class Kind { Text, Number, Bytes, Record, List, Skip };

struct Declared {
    Kind kind = Kind::Text;
    std::string cls;   // Record, List
    std::string item;  // List
};

Declared declaredOf(const kavlo::Value& type) {
    if (type.isDictionary()) return {Kind::Skip, {}, {}};
    if (const kavlo::Array* a = type.asArray()) {
        const auto& [item, cls] = *a->front().asDictionary()->begin();
        return {Kind::List, *cls.asString(), item};
    }
    const std::string& t = *type.asString();
    if (t == "NSNumber" || t == "NSDecimalNumber") return {Kind::Number, {}, {}};
    if (t == "NSData") return {Kind::Bytes, {}, {}};
    if (WSDataType::isRecordClass(t)) return {Kind::Record, t, {}};
    return {Kind::Text, {}, {}};
}

kavlo::Dictionary objectDefinition(const std::string& cls) {
    auto d = WSDataType::dictionaryForClass(cls);
    EXPECT_TRUE(d) << "no object definition for " << cls;
    return d ? *d : kavlo::Dictionary();
}

// The children of a record element with every property of the class set.
std::string recordXML(const std::string& cls, int depth) {
    std::string out;
    if (depth >= kAnswerDepth) return out;
    for (const auto& [key, type] : objectDefinition(cls)) {
        Declared d = declaredOf(type);
        switch (d.kind) {
            case Kind::Text: out += "<" + key + ">v-" + key + " &amp; more</" + key + ">"; break;
            case Kind::Number: out += "<" + key + ">7</" + key + ">"; break;
            case Kind::Bytes: out += "<" + key + ">AAEC</" + key + ">"; break;
            case Kind::Record: out += "<" + key + ">" + recordXML(d.cls, depth + 1) + "</" + key + ">"; break;
            case Kind::List:
                out += "<" + key + " type=\"array\"><" + d.item + ">" + recordXML(d.cls, depth + 1) + "</" + d.item +
                       "></" + key + ">";
                break;
            case Kind::Skip: break;
        }
    }
    return out;
}

// A record as recordXML wrote it.
void expectFilled(const WSObject& value, const std::string& cls, int depth, const std::string& where) {
    RecordPtr record = value.asRecord();
    ASSERT_TRUE(record) << where << " is " << WSObject::kindName(value.kind()) << ", not a " << cls;
    ASSERT_EQ(std::string(record->className()), cls) << where;
    if (depth >= kAnswerDepth) return;
    for (const auto& [key, type] : objectDefinition(cls)) {
        Declared d = declaredOf(type);
        WSObject v = record->valueForKey(key);
        const std::string at = where + "." + key;
        switch (d.kind) {
            case Kind::Text: EXPECT_EQ(v, WSObject("v-" + key + " & more")) << at; break;
            case Kind::Number: EXPECT_EQ(v, WSObject(7LL)) << at; break;
            case Kind::Bytes: EXPECT_EQ(v, WSObject(kavlo::Data{0, 1, 2})) << at; break;
            case Kind::Record: expectFilled(v, d.cls, depth + 1, at); break;
            case Kind::List: {
                const WSObjectArray* list = v.asArray();
                ASSERT_TRUE(list && list->size() == 1) << at;
                expectFilled(list->front(), d.cls, depth + 1, at + "[0]");
                break;
            }
            case Kind::Skip: break;
        }
    }
}

// A request record with its own values set (nested records and lists left empty).
RecordPtr inputRecord(const std::string& cls) {
    RecordPtr r = WSDataType::create(cls);
    EXPECT_TRUE(r) << cls;
    if (!r) return r;
    for (const auto& [key, type] : objectDefinition(cls)) {
        Declared d = declaredOf(type);
        if (d.kind == Kind::Text) r->setValueForKey(key, WSObject("in-" + key + " <&>"));
        if (d.kind == Kind::Number) r->setValueForKey(key, WSObject(3));
        if (d.kind == Kind::Bytes) r->setValueForKey(key, WSObject(kavlo::Data{9, 8}));
    }
    return r;
}

class OperationTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(kavlo::test::sourceDir() / "KavloWebServices" / "PlistDefs", root_.path() / "PlistDefs",
                 fs::copy_options::recursive);
        XmlStandin::Options o =
            kws::test::xmlStandinOptions(root_.path() / "PlistDefs" / "APIDefs", kClientKey, kPlaceholder, kEmail);
        standin_ = std::make_unique<XmlStandin>(o);
        ASSERT_TRUE(standin_->start());

        center_ = std::make_shared<WSNotificationCenter>();
        for (const OperationCase& c : operationCases()) {
            if (!*c.notification) continue;
            center_->addObserver(c.notification, [this](const WSNotificationCenter::Notification& note) {
                std::lock_guard lock(mutex_);
                seen_.emplace_back(note.name, note.object);
            });
        }
        kavlo::Deployment deployment({{"KAVLO_XML_DEFS_DIR", (root_.path() / "PlistDefs").string()},
                                      {"KAVLO_XML_PLACEHOLDER_KEY", kPlaceholder},
                                      {"KAVLO_CA_FILE", kavlo::test::pkiFile("ca.pem")}});
        KavloWebServicesOptions options;
        options.callerExecutor = caller_;
        options.clock = clock_;
        options.notificationCenter = center_;
        client_ = KavloWebServices::kavloWebServiceWithBaseUrl(standin_->baseURL(), kClientKey, deployment, options);
        ASSERT_TRUE(client_);
    }

    void TearDown() override {
        client_.reset();
        standin_->stop();
    }

    // The names this operation was announced under.
    std::vector<std::string> announced(const WSOperationPtr& op) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [name, object] : seen_) {
            if (object == op) out.push_back(name);
        }
        return out;
    }

    bool awaitAnnounced(const WSOperationPtr& op) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!announced(op).empty()) return true;
            clock_->advance(0.1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    Args argsFor(const OperationCase& c) {
        Args a(4);
        for (const InputKey& k : c.keys) {
            if (k.arg == 0) continue;
            if (*k.item) {
                a[k.arg - 1] = WSObjectArray{WSObject(inputRecord(k.cls)),
                                             WSObjectDictionary{{k.item, WSObject(inputRecord(k.cls))}}};
            } else if (std::string(k.name) == "Session") {
                a[k.arg - 1] = client_->session();  // a background call carries a live session of its own
            } else {
                a[k.arg - 1] = WSObject(inputRecord(k.cls));
            }
        }
        const std::string api = c.api;
        if (api == "login" || api == "reset" || api == "signup") {
            auto user = std::make_shared<WSUser>();
            user->setEmail(api == "signup" ? "new-parent@example.com" : kEmail);
            user->setCurrentPassword(*XMLAdditions::MD5String("secret"));
            user->setPassword(*XMLAdditions::MD5String("secret"));
            a[0] = WSObject(user);
        }
        if (api == "login") a[3] = WSObject(true);
        return a;
    }

    kavlo::test::TempRoot root_;
    std::unique_ptr<XmlStandin> standin_;
    kavlo::DispatchQueuePtr caller_ = kavlo::DispatchQueue::create("Caller");
    std::shared_ptr<kavlo::ManualClock> clock_ = std::make_shared<kavlo::ManualClock>();
    std::shared_ptr<WSNotificationCenter> center_;
    std::shared_ptr<KavloWebServices> client_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, WSOperationPtr>> seen_;
};

TEST_F(OperationTableTest, EveryMethodReachesTheStandInAndReadsItsAnswer) {
    // Log in first; log out last.
    std::vector<const OperationCase*> order;
    const OperationCase* logout = nullptr;
    for (const OperationCase& c : operationCases()) {
        if (!*c.api) continue;
        if (std::string(c.api) == "logout") {
            logout = &c;
        } else if (std::string(c.api) == "login") {
            order.insert(order.begin(), &c);
        } else {
            order.push_back(&c);
        }
    }
    ASSERT_TRUE(logout);
    order.push_back(logout);
    EXPECT_EQ(order.size(), 174u);

    for (const OperationCase* cp : order) {
        const OperationCase& c = *cp;
        SCOPED_TRACE(c.selector);
        const kavlo::Dictionary* definition = client_->apiDefinitionFor(c.api);
        ASSERT_TRUE(definition);
        const kavlo::Dictionary& output = *definition->at("output").find("APIDef")->asDictionary();
        std::string elements;
        std::vector<std::pair<std::string, Declared>> expected;
        for (const auto& [key, type] : output) {
            // The status comes from the stand-in; a session in an answer would replace ours.
            if (key == "Status" || key == "Session") continue;
            Declared d = declaredOf(type);
            ASSERT_TRUE(d.kind == Kind::Record || d.kind == Kind::List) << key;
            if (d.kind == Kind::Record) {
                elements += "<" + key + ">" + recordXML(d.cls, 0) + "</" + key + ">";
            } else {
                elements += "<" + key + " type=\"array\"><" + d.item + ">" + recordXML(d.cls, 0) + "</" + d.item +
                            "><" + d.item + ">" + recordXML(d.cls, 0) + "</" + d.item + "></" + key + ">";
            }
            expected.emplace_back(key, d);
        }
        standin_->setAnswer(c.api, elements);

        const std::size_t before = standin_->requestsFor(c.api).size();
        Args a = argsFor(c);
        WSOperationPtr op = c.call(*client_, a);
        ASSERT_TRUE(op);
        ASSERT_TRUE(awaitAnnounced(op));
        EXPECT_EQ(announced(op), std::vector<std::string>{c.notification});
        ASSERT_EQ(op->status(), WSOperation::kStatusDone) << (op->error() ? op->error()->localizedDescription() : "");
        WSObjectDictionary results = op->results();
        auto status = results.count("Status") ? results.at("Status").asRecordOf<WSStatus>() : nullptr;
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code(), WSObject("000")) << status->message().stringValue();

        for (const auto& [key, d] : expected) {
            ASSERT_TRUE(results.count(key)) << key;
            if (d.kind == Kind::Record) {
                expectFilled(results.at(key), d.cls, 0, key);
            } else {
                const WSObjectArray* list = results.at(key).asArray();
                ASSERT_TRUE(list && list->size() == 2) << key;
                for (const WSObject& item : *list) expectFilled(item, d.cls, 0, key + "[]");
            }
        }

        // What the stand-in took in.
        std::vector<kavlo::standin::XmlStandinRequest> got = standin_->requestsFor(c.api);
        ASSERT_EQ(got.size(), before + 1);
        const auto& r = got.back();
        EXPECT_EQ(r.rejection, "");
        ASSERT_TRUE(r.document);
        std::set<std::string> names;
        for (const auto& child : r.document->children) names.insert(child.name);
        EXPECT_EQ(names, c.rootKeys());
        for (const InputKey& k : c.keys) {
            const auto* element = r.document->child(k.name);
            ASSERT_TRUE(element) << k.name;
            if (*k.item) {
                EXPECT_EQ(element->attribute("type"), "array") << k.name;
                ASSERT_EQ(element->children.size(), 2u) << k.name;
                for (const auto& item : element->children) EXPECT_EQ(item.name, k.item) << k.name;
            }
        }
    }
    EXPECT_EQ(standin_->rejectedCount(), 0) << standin_->lastRejection();
    // The last call logged out.
    EXPECT_TRUE(client_->session().isNull());
}

}  // namespace
