// The older edition's account against the XML stand-in and the device-management stand-in, over
// real HTTPS, with the real back end, device-management client and store: the sign-in chain to a
// registered device, what the record holds and what a restart reads back, the stored forms of
// both editions, the refusals of the periodic login and its one-step guard, a refused sign-in,
// and the merge's picture rule.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KavloWebServices/KavloWebServices.h"
#include "KavloWebServices/Private/XMLAdditions.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Accounts/KavloThumbnails.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/EDM/KavloEDM.h"
#include "service/tests/support/AccountWorld.h"
#include "service2/KavloService/SorvelAccountBackend.h"
#include "service2/KavloService/SorvelAccountVariant.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/standins/EdmStandin.h"
#include "tests/standins/HttpStandin.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

namespace kavlo {
namespace {

using standin::XmlStandin;

constexpr const char* kClientKey = "older-client-key";
constexpr const char* kPlaceholder = "older-placeholder-key";
constexpr const char* kEmail = "parent@example.test";

std::string passwordHash() { return *kws::XMLAdditions::MD5String("secret"); }

struct NoReports : EDMProtocol {
    void didReceiveScreenTimeConfiguration(const Value&, const std::string&) override {}
    void didReceiveScreenTimeOverridesConfiguration(const Dictionary&, const std::string&) override {}
    void didRemoveScreenTimeConfiguration(const Value&, const std::string&) override {}
    void didRemoveScreenTimeOverridesConfiguration(const Dictionary&, const std::string&) override {}
    void didReceiveForceSyncNotification() override {}
};

Data bytesOf(const std::string& text) { return Data(text.begin(), text.end()); }

class SorvelAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        XmlStandin::Options o;
        o.server = standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key"));
        o.clientKey = kClientKey;
        o.placeholderKey = kPlaceholder;
        o.accounts[kEmail] = passwordHash();
        o.definitionsFolder = (test::sourceDir() / "KavloWebServices" / "PlistDefs" / "APIDefs").string();
        xml_ = std::make_unique<XmlStandin>(o);
        ASSERT_TRUE(xml_->start());

        pictures_ = std::make_unique<standin::HttpStandin>(standin::HttpStandin::plain());
        pictures_->get("/pic/*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("PNG:" + req.path, "image/png");
        });
        ASSERT_TRUE(pictures_->start());

        standin::EdmStandin::Options e;
        e.certificateChainFile = test::pkiFile("server-chain.pem");
        e.keyFile = test::pkiFile("server.key");
        e.clientCaFile = test::pkiFile("ca.pem");
        const std::string bundle = test::readFile(test::pkiFile("client.p12"));
        e.identityBundle = Data(bundle.begin(), bundle.end());
        e.identityPassword = "test";
        edmServer_ = std::make_unique<standin::EdmStandin>(e);
        ASSERT_TRUE(edmServer_->start());

        scriptServer();
        store_ = test::openStore(root_);
        device_ = std::make_shared<KavloDevice>(nullptr, std::make_shared<FakeDeviceInfo>());
        device_->setProfileHash("older-profile-hash");
        KavloEDMOptions edmOptions;
        edmOptions.caFile = test::pkiFile("ca.pem");
        edm_ = KavloEDM::create(device_, store_, reports_, edmOptions);

        Deployment deployment({{"KAVLO_XML_DEFS_DIR", (test::sourceDir() / "KavloWebServices" / "PlistDefs").string()},
                               {"KAVLO_XML_PLACEHOLDER_KEY", kPlaceholder},
                               {"KAVLO_CA_FILE", test::pkiFile("ca.pem")}});
        kws::KavloWebServicesOptions options;
        options.callerExecutor = main_;
        options.notificationCenter = center_;
        auto client =
            kws::KavloWebServices::kavloWebServiceWithBaseUrl(xml_->baseURL(), kClientKey, deployment, options);
        ASSERT_TRUE(client);
        backend_ = SorvelAccountBackend::create(WebServiceSettings{xml_->baseURL(), "older-client-id", kClientKey},
                                                device_, std::move(client), main_, center_);
        user_ = makeUser();
    }

    void TearDown() override {
        user_.reset();
        backend_.reset();
        edmServer_.reset();
        if (pictures_) pictures_->stop();
        if (xml_) xml_->stop();
        main_->shutdown();
    }

    void scriptServer() {
        xml_->setAnswer("login", loginAnswer(true));
        xml_->setAnswer("mdm_profile",
                        "<Device><mdmProfileURL>" + edmServer_->profileURL() + "</mdmProfileURL></Device>");
        xml_->setAnswer("register", "<Device><deviceId>DEV-7</deviceId></Device>");
        xml_->setAnswer("device", "<Device><deviceStatus>active</deviceStatus></Device>");
        xml_->setAnswer("filter_token",
                        "<FilterTokens><FilterToken><managedUserId>c1</managedUserId><filterToken>T1</filterToken>"
                        "</FilterToken><FilterToken><managedUserId>c2</managedUserId><filterToken>T2</filterToken>"
                        "</FilterToken></FilterTokens>");
        xml_->setAnswer("filter_levels",
                        "<FilterLevels><FilterLevel><filterLevelId>5</filterLevelId><filterLevelName>Strict+"
                        "</filterLevelName></FilterLevel><FilterLevel><filterLevelId>6</filterLevelId>"
                        "<filterLevelName>Moderate+</filterLevelName></FilterLevel></FilterLevels>");
        // Ann's parent chose videos by hand; Bo's summary shows only web addresses.
        xml_->setAnswer("summary",
                        "<FilterSummaries><FilterSummary><managedUserId>c1</managedUserId><videosPresent>1"
                        "</videosPresent></FilterSummary><FilterSummary><managedUserId>c2</managedUserId>"
                        "<urlsPresent>1</urlsPresent></FilterSummary></FilterSummaries>");
    }

    // Ann (level 6, no picture) and, when `withBo`, Bo (level 5, a plain-http picture).
    std::string loginAnswer(bool withBo) const {
        std::string children =
            "<ManagedUser><childUserAccountId>c1</childUserAccountId><userName>Ann</userName><age>9</age>"
            "<filterLevelId>6</filterLevelId></ManagedUser>";
        if (withBo) {
            children +=
                "<ManagedUser><childUserAccountId>c2</childUserAccountId><userName>Bo</userName><age>12</age>"
                "<filterLevelId>5</filterLevelId><thumbnail>" +
                pictures_->url("/pic/bo") + "</thumbnail></ManagedUser>";
        }
        return "<Organization><organizationId>o1</organizationId><User><email>parent@example.test</email>"
               "<migrationStatus>pending</migrationStatus><ManagedUsers>" +
               children + "</ManagedUsers></User></Organization>";
    }

    std::shared_ptr<KavloUser> makeUser(AccountVariantPtr variant = SorvelAccountVariant::shared()) {
        auto user = std::make_shared<KavloUser>(device_, edm_, backend_, store_, nullptr, test::noLocalAccounts(),
                                                nullptr, std::move(variant));
        KavloThumbnails::Options o;
        o.folder = root_.under(KavloThumbnails::kFolder).string();
        o.allowPlainHTTP = user->variant()->picturesOverPlainHTTP();
        user->setThumbnails(std::make_shared<KavloThumbnails>(o));
        return user;
    }

    OptError signIn(const std::string& password = passwordHash()) {
        auto answer = std::make_shared<std::promise<OptError>>();
        user_->loginWithEmail(kEmail, password, [answer](const OptError& e) { answer->set_value(e); });
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.valid() ? future.get() : KavloErrors::errorWithCode(0, "no answer");
    }

    // Writes the account record as a stored file holds it.
    void storeRecord(const Dictionary& record) {
        std::promise<OptError> written;
        store_->updateSecureDictionary(record, KavloUser::kRecordKey, [&](OptError e) { written.set_value(e); });
        ASSERT_FALSE(written.get_future().get());
    }
    void persistAndWait(KavloUser& user) {
        std::promise<OptError> written;
        user.persistData([&](const OptError& e) { written.set_value(e); });
        ASSERT_FALSE(written.get_future().get());
    }

    test::TempRoot root_;
    std::unique_ptr<XmlStandin> xml_;
    std::unique_ptr<standin::HttpStandin> pictures_;
    std::unique_ptr<standin::EdmStandin> edmServer_;
    std::shared_ptr<DispatchQueue> main_ = DispatchQueue::create("Main");
    std::shared_ptr<kws::WSNotificationCenter> center_ = std::make_shared<kws::WSNotificationCenter>();
    std::shared_ptr<NoReports> reports_ = std::make_shared<NoReports>();
    std::shared_ptr<PersistentData> store_;
    std::shared_ptr<KavloDevice> device_;
    std::shared_ptr<KavloEDM> edm_;
    std::shared_ptr<SorvelAccountBackend> backend_;
    std::shared_ptr<KavloUser> user_;
};

// The whole chain to a registered device; then the record as stored, and a restart that reads
// it back without the migration status.
TEST_F(SorvelAccountTest, SignInRegistersTheDeviceAndARestartReadsTheRecordBack) {
    ASSERT_FALSE(signIn());
    ASSERT_TRUE(test::eventually([&] {
        return user_->loginProgress() == 100 && user_->loginStatus() == 4 && user_->deviceStatus() == 1;
    })) << "progress "
        << user_->loginProgress() << ", login " << user_->loginStatus() << ", device " << user_->deviceStatus();
    EXPECT_EQ(device_->uuid(), std::optional<std::string>("DEV-7"));
    EXPECT_EQ(user_->migrationStatus(), std::optional<std::string>("pending"));
    const KavloUser::LevelNames serverLevels{{"5", "Strict+"}, {"6", "Moderate+"}};
    auto ann = [&] { return user_->kavloProfileForIdentifier("c1"); };
    auto bo = [&] { return user_->kavloProfileForIdentifier("c2"); };
    ASSERT_TRUE(ann() && bo());
    ASSERT_TRUE(test::eventually([&] {
        return user_->filterLevelIdToNameMappings() == serverLevels && ann()->filteringLevel() == "Custom" &&
               bo()->token() == "T2" && bo()->thumbnailData() == bytesOf("PNG:/pic/bo");
    }));
    EXPECT_EQ(bo()->filteringLevel(), std::optional<std::string>("5"));  // only web addresses set
    EXPECT_FALSE(bo()->thumbnail()) << "no picture file in this edition";
    EXPECT_FALSE(std::filesystem::exists(root_.under(KavloThumbnails::kFolder) / "c2.png"));
    persistAndWait(*user_);

    auto record = store_->secureDictionaryForKey(KavloUser::kRecordKey);
    ASSERT_TRUE(record);
    const Value stored(*record);
    EXPECT_FALSE(stored.find(KavloUser::kAccountIdKey));
    ASSERT_TRUE(stored.find(KavloUser::kFilterLevelMapKey));
    EXPECT_EQ(*stored.find(KavloUser::kFilterLevelMapKey)->stringFor("5"), "Strict+");
    const Value* boStored =
        stored.find(KavloUser::kProfilesKey) ? stored.find(KavloUser::kProfilesKey)->find("c2") : nullptr;
    ASSERT_TRUE(boStored);
    ASSERT_TRUE(boStored->find(KavloUser::kProfileThumbnailKey));
    EXPECT_EQ(*boStored->find(KavloUser::kProfileThumbnailKey)->asData(), bytesOf("PNG:/pic/bo"));
    EXPECT_EQ(*boStored->stringFor(KavloUser::kProfileLevelKey), "5");
    EXPECT_FALSE(boStored->find(KavloUser::kProfileSchedulesKey));
    EXPECT_FALSE(boStored->find(KavloUser::kProfileDashboardURLKey));

    // A restart: a new store object and account on the same files.
    user_.reset();
    store_ = test::openStore(root_);
    user_ = makeUser();
    EXPECT_EQ(user_->loginStatus(), 4);
    EXPECT_EQ(user_->deviceStatus(), 1);
    EXPECT_EQ(user_->loginProgress(), 100);
    EXPECT_FALSE(user_->migrationStatus()) << "not kept across a restart";
    EXPECT_EQ(user_->filterLevelIdToNameMappings(), serverLevels);
    ASSERT_TRUE(ann() && bo());
    EXPECT_EQ(ann()->filteringLevel(), std::optional<std::string>("Custom"));
    EXPECT_EQ(ann()->token(), std::optional<std::string>("T1"));
    EXPECT_EQ(bo()->thumbnailData(), bytesOf("PNG:/pic/bo"));
    EXPECT_EQ(bo()->age(), Value(12));
}

// What each edition makes of a record the other wrote, and the filter-level map as stored.
TEST_F(SorvelAccountTest, EachEditionReadsEitherEditionsRecord) {
    const Dictionary newerProfile{{KavloUser::kProfileIdKey, Value("c1")},
                                  {KavloUser::kProfileNameKey, Value("Ann")},
                                  {KavloUser::kProfileThumbnailURLKey, Value("https://pics.test/a.png")},
                                  {KavloUser::kProfileThumbnailKey, Value("/Library/Kavlo/Thumbnails/c1.png")},
                                  {KavloUser::kProfileTokenKey, Value("T1")},
                                  {KavloUser::kProfileDashboardURLKey, Value("https://dash.test/child/x")},
                                  {KavloUser::kProfileSchedulesKey, Value(Array{})}};
    const Dictionary olderProfile{{KavloUser::kProfileIdKey, Value("c1")},
                                  {KavloUser::kProfileNameKey, Value("Ann")},
                                  {KavloUser::kProfileThumbnailURLKey, Value("http://pics.test/a.png")},
                                  {KavloUser::kProfileThumbnailKey, Value(bytesOf("PNG"))},
                                  {KavloUser::kProfileLevelKey, Value("6")},
                                  {KavloUser::kProfileTokenKey, Value("T1")}};
    auto record = [](const Dictionary& profile, std::optional<Value> levels) {
        Dictionary r{{KavloUser::kEmailKey, Value(kEmail)},
                     {KavloUser::kProfilesKey, Value(Dictionary{{"c1", Value(profile)}})}};
        if (levels) r[KavloUser::kFilterLevelMapKey] = *levels;
        return r;
    };
    const KavloUser::LevelNames defaults = SorvelAccountVariant::defaultFilterLevels();
    // A store with no record at all.
    EXPECT_EQ(user_->filterLevelIdToNameMappings(), defaults);
    struct Case {
        const char* what;
        Dictionary record;
        bool older;  // read by the older edition
        std::optional<KavloUser::LevelNames> levels;
        std::optional<std::string> level;
        std::optional<Data> picture;
        std::optional<std::string> pictureFile;
    };
    const std::vector<Case> cases = {
        {"older record without a map", record(olderProfile, std::nullopt), true, defaults, "6", bytesOf("PNG"), {}},
        {"older record with a map",
         record(olderProfile, Value(Dictionary{{"6", Value("Teen")}})),
         true,
         KavloUser::LevelNames{{"6", "Teen"}},
         "6",
         bytesOf("PNG"),
         {}},
        {"older record with an empty map",
         record(olderProfile, Value(Dictionary{})),
         true,
         KavloUser::LevelNames{},
         "6",
         bytesOf("PNG"),
         {}},
        {"newer record read by the older edition", record(newerProfile, std::nullopt), true, defaults, {}, {}, {}},
        {"older record read by the newer edition",
         record(olderProfile, Value(Dictionary{{"6", Value("Teen")}})),
         false,
         {},
         {},
         {},
         {}},
        {"newer record read by the newer edition",
         record(newerProfile, std::nullopt),
         false,
         {},
         {},
         {},
         "/Library/Kavlo/Thumbnails/c1.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user_.reset();
        storeRecord(c.record);
        user_ = makeUser(c.older ? AccountVariantPtr(SorvelAccountVariant::shared()) : AccountVariant::newer());
        EXPECT_EQ(user_->email(), std::optional<std::string>(kEmail));
        EXPECT_EQ(user_->filterLevelIdToNameMappings(), c.levels);
        auto profile = user_->kavloProfileForIdentifier("c1");
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->token(), std::optional<std::string>("T1"));
        EXPECT_EQ(profile->filteringLevel(), c.level);
        EXPECT_EQ(profile->thumbnailData(), c.picture);
        EXPECT_EQ(profile->thumbnail(), c.pictureFile);
    }
}

// The refusals of the periodic login, each with nothing sent; and, in one turn of the task
// queue, a second periodic login behind a first one finds it in progress.
TEST_F(SorvelAccountTest, ThePeriodicLoginIsRefusedOrRunsOnceAtATime) {
    const double now = Clock::system()->absoluteNow();
    auto registered = [&](double lastSync, std::int64_t loginStatus, bool withError, bool withCredentials) {
        Dictionary r{{KavloUser::kSyncTimeKey, Value(lastSync)},
                     {KavloUser::kLoginStatusKey, Value(loginStatus)},
                     {KavloUser::kDeviceStatusKey, Value(std::int64_t{1})}};
        if (withCredentials) {
            r[KavloUser::kEmailKey] = Value(kEmail);
            r[KavloUser::kPasswordKey] = Value(passwordHash());
        }
        if (withError) r[KavloUser::kErrorKey] = KavloErrors::errorWithCode(402, "Get Filter Tokens Error").toValue();
        return r;
    };
    struct Case {
        const char* what;
        Dictionary record;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"no credentials", registered(0, 4, false, false), 101},
        {"20 s after the last sync", registered(now - 20, 4, false, true), 108},
        {"10 s after a failed sync", registered(now - 10, 4, true, true), 108},
        {"device not registered", registered(0, 2, false, true), 112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user_.reset();
        storeRecord(c.record);
        user_ = makeUser();
        OptError refusal;
        user_->taskQueue()->sync(
            [&] { user_->loginWithCompletionHandler([&](const OptError& e) { refusal = e; }, false); });
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code, c.code);
    }
    // 20 s after a failed sync the wait is over.
    user_.reset();
    storeRecord(registered(now - 20, 4, true, true));
    user_ = makeUser();
    EXPECT_FALSE(user_->reloginRefusal(false));
    EXPECT_TRUE(xml_->requestsFor("login").empty());

    auto first = std::make_shared<std::promise<OptError>>();
    OptError second;
    user_->taskQueue()->sync([&] {
        user_->loginWithCompletionHandler([first](const OptError& e) { first->set_value(e); }, false);
        user_->loginWithCompletionHandler([&](const OptError& e) { second = e; }, true);
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 109);
    auto answer = first->get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(xml_->requestsFor("login").size(), 1u);
    EXPECT_EQ(user_->migrationStatus(), std::optional<std::string>("pending"));
    EXPECT_FALSE(user_->syncError());
}

// A refused sign-in reaches only the caller: the stored error, children and migration status
// stay as they were.
TEST_F(SorvelAccountTest, ASignInRefusedWith102ChangesNothingButTheCaller) {
    ASSERT_FALSE(signIn());
    ASSERT_TRUE(test::eventually([&] { return user_->loginProgress() == 100; }));
    const OptError before = user_->syncError();
    xml_->refuseNextLogins(1, "102");
    // Another password, so the entry check does not answer from the stored sign-in.
    OptError refused = signIn(*kws::XMLAdditions::MD5String("other"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 104);
    EXPECT_EQ(refused->localizedDescription(), "Login Error - 102");
    EXPECT_EQ(user_->syncError().has_value(), before.has_value());
    EXPECT_EQ(user_->migrationStatus(), std::optional<std::string>("pending"));
    EXPECT_TRUE(user_->kavloProfileForIdentifier("c1") && user_->kavloProfileForIdentifier("c2"));
    EXPECT_EQ(user_->password(), std::optional<std::string>(passwordHash()));
}

// A child missing from a sign-in is removed with its picture; one whose picture is held keeps it
// while its address stays; a picture address that changed is fetched again.
TEST_F(SorvelAccountTest, TheMergeRemovesGoneChildrenAndKeepsHeldPictures) {
    auto ann = std::make_shared<KavloProfile>();
    ann->setIdentifier("c1");
    ann->setThumbnailURL("http://old.test/a.png");
    ann->setThumbnailData(bytesOf("OLD"));
    auto bo = std::make_shared<KavloProfile>();
    bo->setIdentifier("c2");
    bo->setThumbnailURL("http://pics.test/b.png");
    bo->setThumbnailData(bytesOf("BO"));
    bo->setToken("T2");
    user_->setProfiles(KavloUser::ProfileStore{{"c1", ann}, {"c2", bo}});

    auto received = [](const std::string& id, const std::string& url) {
        auto p = std::make_shared<KavloProfile>();
        p->setIdentifier(id);
        p->setThumbnailURL(url);
        p->setFilteringLevel("5");
        return p;
    };
    user_->updateWithNewProfiles({received("c2", "http://pics.test/b.png")});
    EXPECT_FALSE(user_->kavloProfileForIdentifier("c1"));
    auto kept = user_->kavloProfileForIdentifier("c2");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->thumbnailData(), bytesOf("BO"));
    EXPECT_FALSE(kept->shouldFetchThumbnail());
    EXPECT_EQ(kept->token(), std::optional<std::string>("T2")) << "kept until the token refresh";
    EXPECT_EQ(kept->filteringLevel(), std::optional<std::string>("5"));

    user_->updateWithNewProfiles({received("c2", "http://pics.test/b2.png")});
    EXPECT_TRUE(kept->shouldFetchThumbnail());
    EXPECT_EQ(kept->thumbnailURL(), std::optional<std::string>("http://pics.test/b2.png"));
}

}  // namespace
}  // namespace kavlo
