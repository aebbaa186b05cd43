// The older account back end against the XML stand-in over real HTTPS: each call's request, the
// error (code, text, user data) or result each kind of answer gives, and exactly one completion
// per call, also for replies that come at once or calls that overlap.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/XMLAdditions.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service2/KavloService/SorvelAccountBackend.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using standin::XmlStandin;

constexpr const char* kClientKey = "older-client-key";
constexpr const char* kPlaceholder = "older-placeholder-key";
constexpr const char* kEmail = "parent@example.test";

// What one call ended with.
struct Outcome {
    OptError error;
    std::string result;  // the call's result written as text ("" for none)
};

class SorvelAccountBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        XmlStandin::Options o;
        o.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        o.clientKey = kClientKey;
        o.placeholderKey = kPlaceholder;
        o.accounts[kEmail] = *kws::XMLAdditions::MD5String("secret");
        o.definitionsFolder = (test::sourceDir() / "KavloWebServices" / "PlistDefs" / "APIDefs").string();
        standin_ = std::make_unique<XmlStandin>(o);
        ASSERT_TRUE(standin_->start());
        backend_ = make(standin_->baseURL());
    }
    void TearDown() override {
        backend_.reset();
        standin_->stop();
    }

    std::shared_ptr<SorvelAccountBackend> make(const std::string& baseURL) {
        Deployment deployment({{"KAVLO_XML_DEFS_DIR", (test::sourceDir() / "KavloWebServices" / "PlistDefs").string()},
                               {"KAVLO_XML_PLACEHOLDER_KEY", kPlaceholder},
                               {"KAVLO_CA_FILE", test::pkiFile("ca.pem")}});
        kws::KavloWebServicesOptions options;
        options.callerExecutor = caller_;
        options.notificationCenter = center_;
        auto client = kws::KavloWebServices::kavloWebServiceWithBaseUrl(baseURL, kClientKey, deployment, options);
        EXPECT_TRUE(client);
        WebServiceSettings settings{baseURL, "older-client-id", kClientKey};
        return SorvelAccountBackend::create(settings, nullptr, std::move(client), caller_, center_);
    }

    // Runs one call and waits for its one completion.
    Outcome run(const std::function<void(std::function<void(Outcome)>)>& start) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto promise = std::make_shared<std::promise<Outcome>>();
        start([calls, promise](Outcome outcome) {
            if (calls->fetch_add(1) == 0) promise->set_value(std::move(outcome));
        });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        Outcome outcome = future.valid() ? future.get() : Outcome{};
        // A second completion would come from the same reply within moments; the worker's queue
        // is drained by a further call's completion in the next test step, and here by a login.
        EXPECT_EQ(calls->load(), 1);
        return outcome;
    }

    Outcome login(const std::string& password = *kws::XMLAdditions::MD5String("secret")) {
        return run([&](auto done) {
            backend_->loginAPIWithEmail(kEmail, password, [done](OptError error, std::optional<WSLoginInfo> info) {
                std::string text;
                if (info) {
                    text = "migration=" + info->migrationStatus.value_or("-");
                    for (const auto& p : info->profiles) {
                        text += ";" + p.identifier.value_or("-") + "/" + p.name.value_or("-") + "/" +
                                p.filterLevelId.value_or("-");
                    }
                }
                done({std::move(error), text});
            });
        });
    }

    std::shared_ptr<DispatchQueue> caller_ = DispatchQueue::create("Main");
    std::shared_ptr<kws::WSNotificationCenter> center_ = std::make_shared<kws::WSNotificationCenter>();
    std::unique_ptr<XmlStandin> standin_;
    std::shared_ptr<SorvelAccountBackend> backend_;
};

std::string userDataCode(const Error& error) {
    const Value* data = KavloErrors::userData(error);
    const Value* code = data ? data->find("error_code") : nullptr;
    return code && code->asString() ? *code->asString() : std::string();
}

TEST_F(SorvelAccountBackendTest, LoginGivesTheChildrenWithTheirLevelsAndTheMigrationStatus) {
    standin_->setAnswer("login",
                        "<Organization><organizationId>o1</organizationId><User><email>parent@example.test</email>"
                        "<migrationStatus>2</migrationStatus><ManagedUsers>"
                        "<ManagedUser><childUserAccountId>c1</childUserAccountId><userName>Ann</userName>"
                        "<age>9</age><filterLevelId>6</filterLevelId><thumbnail>https://pics.test/a.png</thumbnail>"
                        "</ManagedUser>"
                        "<ManagedUser><childUserAccountId>c2</childUserAccountId><userName>Bo</userName>"
                        "<filterLevelId>5</filterLevelId></ManagedUser>"
                        "</ManagedUsers></User></Organization>");
    const Outcome outcome = login();
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    EXPECT_EQ(outcome.result, "migration=2;c1/Ann/6;c2/Bo/5");
    const auto requests = standin_->requestsFor("login");
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].document);
    EXPECT_EQ(requests[0].document->textAt("User/email"), kEmail);
    EXPECT_EQ(requests[0].document->textAt("Client/clientId"), "older-client-id");
    EXPECT_EQ(requests[0].document->textAt("Api/app_version"), "2.1");
}

// Each (call, answer) pair and what the completion gets: the error's code, text and the
// "error_code" of its user data, or the result.
TEST_F(SorvelAccountBackendTest, EachAnswerGivesItsErrorOrResult) {
    ASSERT_FALSE(login().error);
    struct Case {
        const char* name;
        const char* api;
        std::string code;      // the answer's status code ("" for an answer without Status)
        std::string elements;  // after Status
        std::int64_t errorCode;
        std::string errorText;
        std::string errorData;
        std::string result;
    };
    auto textOf = [](std::optional<std::string> v) { return v.value_or("(none)"); };
    using Start = std::function<void(SorvelAccountBackend&, std::function<void(Outcome)>)>;
    const std::map<std::string, Start> calls = {
        {"mdm_profile",
         [&](SorvelAccountBackend& b, auto done) {
             b.getMDMProfileWithCompletionHandler([done, textOf](std::optional<std::string> url, OptError e) {
                 done({e, textOf(url)});
             });
         }},
        {"register",
         [&](SorvelAccountBackend& b, auto done) {
             b.registerDeviceForUser([done, textOf](OptError e, std::optional<std::string> id) {
                 done({e, textOf(id)});
             });
         }},
        {"filter_levels",
         [&](SorvelAccountBackend& b, auto done) {
             b.getGlobalFilterLevelsWithCompletionHandler([done](auto levels, OptError e) {
                 std::string t;
                 if (levels)
                     for (const auto& [id, name] : *levels) t += id + "=" + name + ";";
                 done({e, t});
             });
         }},
        {"summary",
         [&](SorvelAccountBackend& b, auto done) {
             b.getFilterSummaryForManagedUsers(std::nullopt, [done](std::optional<Array> list, OptError e) {
                 std::string t;
                 if (list) {
                     for (const Value& v : *list) {
                         const std::string* id = v.stringFor("ManagedUserId");
                         const Value* videos = v.find("VideosPresent");
                         t += (id ? *id : "-") + ":" + (videos && videos->asBool().value_or(false) ? "v" : "-") + ";";
                     }
                 }
                 done({e, t});
             });
         }},
        {"filter/networks/list",
         [&](SorvelAccountBackend& b, auto done) {
             b.getExemptedNetworksWithCompletionHandler([done](std::optional<WSExemptedNetworks> n, OptError e) {
                 std::string t;
                 if (n)
                     for (const auto& [id, list] : *n)
                         for (const auto& net : list) t += id + ":" + net.address + "/" + net.mask + ";";
                 done({e, t});
             });
         }},
        {"filter_token",
         [&](SorvelAccountBackend& b, auto done) {
             b.getFilterTokensWithCompletionHandler([done](auto tokens, OptError e) {
                 std::string t = tokens ? "" : "(none)";
                 if (tokens)
                     for (const auto& token : *tokens) t += token.managedUserId + "=" + token.filterToken + ";";
                 done({e, t});
             });
         }},
    };
    const std::vector<Case> cases = {
        {"profile address", "mdm_profile", "000", "<Device><mdmProfileURL>https://mdm.test/p</mdmProfileURL></Device>",
         0, "", "", "https://mdm.test/p"},
        {"profile refused", "mdm_profile", "107", "", 402, "Setup Error - 107", "", ""},
        {"registered", "register", "000", "<Device><deviceId>D-1</deviceId></Device>", 0, "", "", "D-1"},
        {"registration refused", "register", "105", "", 402, "Register Device Error", "105", ""},
        {"registration without a code", "register", "", "", 403, "Register Device Error", "", ""},
        {"errors listed beside 000", "register", "000!", "", 401, "Error in WebService", "", ""},
        {"one entry per level, the later name", "filter_levels", "000",
         "<FilterLevels><FilterLevel><filterLevelId>5</filterLevelId><filterLevelName>old</filterLevelName>"
         "</FilterLevel><FilterLevel><filterLevelId>5</filterLevelId><filterLevelName>strict</filterLevelName>"
         "</FilterLevel><FilterLevel><filterLevelName>nameless</filterLevelName></FilterLevel></FilterLevels>",
         0, "", "", "5=strict;"},
        {"levels refused", "filter_levels", "300", "", 402, "Get Filter Levels Error", "300", ""},
        {"summaries", "summary", "000",
         "<FilterSummaries><FilterSummary><managedUserId>c1</managedUserId><videosPresent>1</videosPresent>"
         "</FilterSummary><FilterSummary><managedUserId>c2</managedUserId><urlsPresent>1</urlsPresent>"
         "</FilterSummary></FilterSummaries>",
         0, "", "", "c1:v;c2:-;"},
        {"summaries refused", "summary", "301", "", 402, "Get Managed User Filter Summaries Error", "301", ""},
        {"networks", "filter/networks/list", "000",
         "<ManagedUsers><ManagedUser><childUserAccountId>c1</childUserAccountId><Networks><Network>"
         "<address>10.1.2.0</address><mask>255.255.255.0</mask></Network></Networks></ManagedUser>"
         "<ManagedUser><Networks><Network><address>10.9.9.9</address></Network></Networks></ManagedUser>"
         "</ManagedUsers>",
         0, "", "", "c1:10.1.2.0/255.255.255.0;"},
        {"networks refused", "filter/networks/list", "302", "", 402, "Get Exempted Networks Error", "302", ""},
        {"tokens", "filter_token", "000",
         "<FilterTokens><FilterToken><managedUserId>c1</managedUserId><filterToken>T1</filterToken></FilterToken>"
         "</FilterTokens>",
         0, "", "", "c1=T1;"},
        {"no token list on 000", "filter_token", "000", "", 0, "", "", "(none)"},
        {"tokens refused", "filter_token", "303", "", 402, "Get Filter Tokens Error", "303", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string api = c.api;
        const std::string code = c.code;
        const std::string elements = c.elements;
        standin_->setHandler(api, [this, code, elements](const standin::XmlStandinRequest& r) {
            std::string status;
            if (code == "000!") {
                status = "<Status><code>000</code><errors><Error><message>bad</message></Error></errors></Status>";
            } else if (!code.empty()) {
                status = XmlStandin::statusXML(code, "answer");
            }
            return standin_->answer(status + elements, r.signingKey);
        });
        const Outcome outcome = run([&](auto done) { calls.at(api)(*backend_, done); });
        if (c.errorCode == 0) {
            EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
            EXPECT_EQ(outcome.result, c.result);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain, "KavloError");
            EXPECT_EQ(outcome.error->code, c.errorCode);
            EXPECT_EQ(outcome.error->localizedDescription(), c.errorText);
            EXPECT_EQ(userDataCode(*outcome.error), c.errorData);
        }
    }
}

TEST_F(SorvelAccountBackendTest, RefusedLoginsGive104For102And402OtherwiseWithTheCodeInTheText) {
    standin_->refuseNextLogins(1, "102", "Wrong");
    Outcome refused = login();
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, 104);
    EXPECT_EQ(refused.error->localizedDescription(), "Login Error - 102");
    standin_->refuseNextLogins(1, "105", "Other");
    Outcome other = login();
    ASSERT_TRUE(other.error);
    EXPECT_EQ(other.error->code, 402);
    EXPECT_EQ(other.error->localizedDescription(), "Login Error - 105");
    EXPECT_EQ(userDataCode(*other.error), "");
}

TEST_F(SorvelAccountBackendTest, DeviceInfoBeforeRegistrationAnswersAtOnceAndSendsNothing) {
    const Outcome outcome = run([&](auto done) {
        backend_->getDeviceInfoWithCompletionHandler([done](std::optional<std::string> status, OptError e) {
            done({e, status.value_or("")});
        });
    });
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.result, "nodeviceuuid");
    EXPECT_TRUE(standin_->requestsFor("device").empty());
}

// A server that is not there: the client's transport failure still ends in the call's
// notification, which carries no status: 403, once.
TEST_F(SorvelAccountBackendTest, ATransportFailureCompletesTheLoginOnceWith403) {
    standin_->stop();
    backend_ = make(standin_->baseURL());
    const Outcome outcome = login();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, 403);
    EXPECT_EQ(outcome.error->localizedDescription(), "Login Error");
}

// Overlapping calls of one kind each reach their own completion.
TEST_F(SorvelAccountBackendTest, OverlappingCallsEachGetTheirOwnReply) {
    ASSERT_FALSE(login().error);
    std::atomic<int> next{0};
    standin_->setHandler("register", [this, &next](const standin::XmlStandinRequest& r) {
        const int n = next.fetch_add(1);
        return standin_->answer(
            XmlStandin::statusXML("000", "ok") + "<Device><deviceId>D" + std::to_string(n) + "</deviceId></Device>",
            r.signingKey);
    });
    constexpr int kCalls = 6;
    std::mutex mutex;
    std::vector<std::string> ids;
    std::atomic<int> completions{0};
    for (int i = 0; i < kCalls; ++i) {
        backend_->registerDeviceForUser([&](OptError e, std::optional<std::string> id) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(e);
            ids.push_back(id.value_or("-"));
            completions.fetch_add(1);
        });
    }
    ASSERT_TRUE(test::eventually([&] { return completions.load() == kCalls; }, std::chrono::seconds(30)));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), kCalls);
    // A late second completion would show up here.
    EXPECT_FALSE(login().error);
    EXPECT_EQ(completions.load(), kCalls);
}

}  // namespace
}  // namespace kavlo
