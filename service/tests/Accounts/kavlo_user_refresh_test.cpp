// The profile refresh and the account requests against the REST stand-in: the account's
// facade is the real one over a real session, pictures come from an HTTPS stand-in, files land
// under a temporary root.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloThumbnails.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/tests/support/AccountWorld.h"
#include "service/tests/support/WebServicesWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/Strict.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;
using standin::RestStandin;
using test::Catcher;

class RecordingDelegate : public KavloUserDelegate {
public:
    void didAddKavloProfiles(const std::vector<KavloProfilePtr>& profiles) override {
        std::lock_guard lock(mutex);
        added.push_back(profiles);
    }
    void didReceiveExemptedNetworksList() override {
        std::lock_guard lock(mutex);
        ++networkLists;
    }
    std::mutex mutex;
    std::vector<std::vector<KavloProfilePtr>> added;
    int networkLists = 0;
};

KavloProfilePtr child(const std::string& id, std::optional<std::string> name, std::optional<std::string> token,
                      std::optional<std::string> url = std::nullopt,
                      std::optional<std::string> picture = std::nullopt) {
    auto p = std::make_shared<KavloProfile>();
    p->setIdentifier(id);
    p->setName(std::move(name));
    p->setToken(std::move(token));
    p->setThumbnailURL(std::move(url));
    p->setThumbnail(std::move(picture));
    return p;
}

class KavloUserRefreshTest : public test::WebServicesWorld {
protected:
    void SetUp() override {
        WebServicesWorld::SetUp();
        store = test::openStore(root, clock);
        user = std::make_shared<KavloUser>(device, nullptr, ws, store, &delegate, test::noLocalAccounts(), clock);
        user->setUserAccountId(std::string("acct-1"));
        pictures = std::make_unique<standin::HttpStandin>(
            standin::HttpStandin::https(test::pkiFile("server-chain.pem"), test::pkiFile("server.key")));
        pictures->get("/pic/*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("PNG:" + req.path, "image/png");
        });
        pictures->largeBody("/big.png", KavloThumbnails::kDefaultMaxBytes + 1);
        ASSERT_TRUE(pictures->start());
        KavloThumbnails::Options o;
        o.folder = root.under(KavloThumbnails::kFolder).string();
        o.exchange.caFile = test::pkiFile("ca.pem");
        thumbnails = std::make_shared<KavloThumbnails>(o);
        user->setThumbnails(thumbnails);
    }
    void TearDown() override {
        if (pictures) pictures->stop();
        WebServicesWorld::TearDown();
    }

    void store3(KavloUser::ProfileStore s) { user->setProfiles(std::move(s)); }
    std::string folder() const { return root.under(KavloThumbnails::kFolder).string(); }

    test::TempRoot root;
    std::shared_ptr<PersistentData> store;
    RecordingDelegate delegate;
    std::shared_ptr<KavloUser> user;
    std::unique_ptr<standin::HttpStandin> pictures;
    std::shared_ptr<KavloThumbnails> thumbnails;
};

TEST_F(KavloUserRefreshTest, AMergeKeepsTokensTheListLacksAddsNewChildrenAndRemovesGoneOnesWithTheirPicture) {
    fs::create_directories(folder());
    const std::string gonePicture = folder() + "/kid-3.png";
    test::writeTextFile(gonePicture, "old");
    auto kept = child("kid-1", "Ada", "ft-1");
    kept->setCachedExemptNetwork(std::string("1.2.3.4"));
    store3({{"kid-1", kept}, {"kid-3", child("kid-3", "Cy", "ft-3", "https://x/3", gonePicture)}});

    user->updateWithNewProfiles({child("kid-1", "Ada L.", std::nullopt), child("kid-2", "Bo", std::nullopt)});

    auto stored = user->kavloProfileForIdentifier("kid-1");
    ASSERT_EQ(stored, kept) << "a known child keeps its record";
    EXPECT_EQ(stored->name(), std::optional<std::string>("Ada L."));
    EXPECT_EQ(stored->token(), std::optional<std::string>("ft-1")) << "the list carries no token: keep ours";
    EXPECT_FALSE(stored->cachedExemptNetwork());
    EXPECT_TRUE(user->kavloProfileForIdentifier("kid-2"));
    EXPECT_FALSE(user->kavloProfileForIdentifier("kid-3"));
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(gonePicture); }));
    {
        std::lock_guard lock(delegate.mutex);
        ASSERT_EQ(delegate.added.size(), 1u);
        ASSERT_EQ(delegate.added[0].size(), 1u);
        EXPECT_EQ(delegate.added[0][0]->identifier(), std::optional<std::string>("kid-2"));
    }

    // A list that repeats the store still reports, with nobody added; a token it carries wins.
    user->updateWithNewProfiles({child("kid-1", "Ada", "ft-new"), child("kid-2", "Bo", std::nullopt)});
    EXPECT_EQ(user->kavloProfileForIdentifier("kid-1")->token(), std::optional<std::string>("ft-new"));
    std::lock_guard lock(delegate.mutex);
    EXPECT_EQ(delegate.added.size(), 2u);
    EXPECT_TRUE(delegate.added[1].empty());
}

TEST_F(KavloUserRefreshTest, APictureIsMarkedForFetchingOnlyWhenItsAddressChangedOrItWasNeverFetched) {
    struct Case {
        const char* what;
        std::optional<std::string> storedURL, storedPicture, listURL, expectURL;
        bool marked;
    };
    const Case cases[] = {
        {"address changed", "https://a", "/p", "https://b", "https://b", true},
        {"same address with a picture", "https://a", "/p", "https://a", "https://a", false},
        {"no picture yet", "https://a", std::nullopt, "https://a", "https://a", true},
        {"empty stored address, picture on disk", "", "/p", "https://b", "", false},
        {"address removed", "https://a", "/p", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto stored = child("kid-1", "Ada", "t", c.storedURL, c.storedPicture);
        store3({{"kid-1", stored}});
        user->updateWithNewProfiles({child("kid-1", "Ada", std::nullopt, c.listURL)});
        EXPECT_EQ(stored->thumbnailURL(), c.expectURL);
        EXPECT_EQ(stored->shouldFetchThumbnail(), c.marked);
    }
}

TEST_F(KavloUserRefreshTest, DashboardAddressesReachTheStoredProfiles) {
    ASSERT_TRUE(signIn());
    rest->addChild(test::kParentEmail, {.uuid = "kid-1", .dashboardUrl = "https://dash.test/d/tok-1"});
    rest->addChild(test::kParentEmail, {.uuid = "kid-2", .dashboardUrl = "https://dash.test/d/tok-2"});
    auto stored = child("kid-1", "Ada", "t");
    store3({{"kid-1", stored}});
    auto listRecord = child("kid-1", "Ada", std::nullopt);
    auto newChild = child("kid-2", "Bo", std::nullopt);
    user->updateWithNewProfiles({listRecord, newChild});
    user->updateDashboardURLForProfiles({listRecord, newChild});
    ASSERT_TRUE(test::eventually([&] { return stored->dashboardURL() && newChild->dashboardURL(); }));
    EXPECT_EQ(stored->dashboardURL(), std::optional<std::string>("https://dash.test/d/tok-1"));
    EXPECT_EQ(listRecord->dashboardURL(), std::optional<std::string>("https://dash.test/d/tok-1"));
    EXPECT_EQ(user->kavloProfileForIdentifier("kid-2")->dashboardURL(),
              std::optional<std::string>("https://dash.test/d/tok-2"));
}

TEST_F(KavloUserRefreshTest, FilterTokensAndNetworksUpdateTheStoredChildrenTheAnswerNames) {
    ASSERT_TRUE(signIn());
    rest->addChild(test::kParentEmail,
                   {.uuid = "kid-1", .filterToken = "ft-server", .networks = {{"10.1.0.0", "255.255.0.0"}}});
    rest->addChild(test::kParentEmail, {.uuid = "kid-2"});  // null token, no networks
    rest->addChild(test::kParentEmail, {.uuid = "kid-9", .filterToken = "ft-stranger"});
    auto one = child("kid-1", "Ada", "ft-old");
    auto two = child("kid-2", "Bo", "ft-two");
    auto three = child("kid-3", "Cy", "ft-three");
    three->setExemptedNetworks({ExemptedNetworkAddress(0x0A020000, 0xFFFF0000)});
    store3({{"kid-1", one}, {"kid-2", two}, {"kid-3", three}});

    user->updateProfilesWithFilterTokens();
    ASSERT_TRUE(test::eventually([&] { return one->token() == std::optional<std::string>("ft-server"); }));
    EXPECT_EQ(two->token(), std::optional<std::string>("ft-two")) << "a null token is no token";
    EXPECT_EQ(three->token(), std::optional<std::string>("ft-three"));
    EXPECT_FALSE(user->kavloProfileForIdentifier("kid-9"));

    user->updateProfilesWithExemptedNetworks();
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(delegate.mutex);
        return delegate.networkLists == 1;
    }));
    ASSERT_EQ(one->exemptedNetworks().size(), 1u);
    EXPECT_TRUE(one->shouldExemptNetworkWithAddress(std::string("10.1.2.3")));
    EXPECT_EQ(three->exemptedNetworks().size(), 1u) << "a child the answer leaves out keeps its networks";

    // A failed answer changes nothing.
    rest->script("filter/networks/list", {.answer = RestStandin::Answer::code, .code = "500"});
    user->updateProfilesWithExemptedNetworks();
    ASSERT_TRUE(rest->waitForRequests(2, std::chrono::seconds(20), "filter/networks/list"));
    settle();
    EXPECT_EQ(one->exemptedNetworks().size(), 1u);
}

TEST_F(KavloUserRefreshTest, PicturesAreFetchedOverHttpsCappedAndStoredUnderCheckedNames) {
    auto good = child("kid-1", "Ada", "t", pictures->url("/pic/1"));
    auto plain = child("kid-2", "Bo", "t", "http://127.0.0.1:" + std::to_string(pictures->port()) + "/pic/2");
    auto big = child("kid-3", "Cy", "t", pictures->url("/big.png"));
    auto sneaky = child("../../etc/x", "Dee", "t", pictures->url("/pic/4"));
    store3({{"kid-1", good}, {"kid-2", plain}, {"kid-3", big}, {"../../etc/x", sneaky}});

    user->fetchThumbnailsForProfiles();
    ASSERT_TRUE(test::eventually([&] { return good->thumbnail().has_value(); }));
    thumbnails->queue()->sync([] {});
    const std::string path = folder() + "/kid-1.png";
    EXPECT_EQ(good->thumbnail(), std::optional<std::string>(path));
    EXPECT_EQ(test::readFile(path), "PNG:/pic/1");
    EXPECT_FALSE(plain->thumbnail()) << "not https";
    EXPECT_FALSE(big->thumbnail()) << "over the cap";
    EXPECT_FALSE(sneaky->thumbnail()) << "no file name from that identifier";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    for (const auto& p : {good, plain, big, sneaky}) EXPECT_FALSE(p->shouldFetchThumbnail());
    for (const auto& r : pictures->requests()) EXPECT_NE(r.path, "/pic/4");

    // The account picture, then its removal when the account has none.
    user->setUserThumbnailURL(pictures->url("/pic/user"));
    user->fetchThumbnailForAccount();
    const std::string userPath = folder() + "/user.png";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(userPath); }));
    thumbnails->queue()->sync([] {});
    EXPECT_EQ(test::readFile(userPath), "PNG:/pic/user");
    user->setUserThumbnailURL(std::nullopt);
    user->fetchThumbnailForAccount();
    thumbnails->queue()->sync([] {});
    EXPECT_FALSE(fs::exists(userPath));
}

TEST_F(KavloUserRefreshTest, APictureFolderAnotherUserControlsIsNotWrittenInto) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root, to give the folder to another user";
    fs::create_directories(folder());
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    // The download ends after the stand-in has answered: wait for the refused write itself, so
    // the folder is not made again while it is replaced below.
    std::mutex logMutex;
    int refusals = 0;
    log::resetSinks();
    log::setMask(log::kAll);
    log::addCallbackSink([&](log::Level, const std::string& line) {
        if (line.find("is not a folder of the service's own") == std::string::npos) return;
        std::lock_guard lock(logMutex);
        ++refusals;
    });
    auto good = child("kid-1", "Ada", "t", pictures->url("/pic/1"));
    store3({{"kid-1", good}});
    user->fetchThumbnailsForProfiles();
    const bool refused = test::eventually([&] {
        std::lock_guard lock(logMutex);
        return refusals >= 1;
    });
    log::resetSinks();
    ASSERT_TRUE(refused);
    thumbnails->queue()->sync([] {});
    EXPECT_EQ(pictures->requestCount(), 1);
    EXPECT_FALSE(good->thumbnail());
    EXPECT_FALSE(fs::exists(folder() + "/kid-1.png"));

    // A link in its place is refused as well.
    fs::remove_all(folder());
    fs::create_directories(root.under("/elsewhere"));
    fs::create_directory_symlink(root.under("/elsewhere"), folder());
    EXPECT_FALSE(thumbnails->store("kid-1.png", "x"));
    EXPECT_FALSE(fs::exists(root.under("/elsewhere/kid-1.png")));
}

TEST_F(KavloUserRefreshTest, PictureFileNamesComeOnlyFromPlainIdentifiers) {
    EXPECT_EQ(KavloThumbnails::fileNameForIdentifier("6F1C2B3A-0000-4000-8000-00000000AB12"),
              std::optional<std::string>("6F1C2B3A-0000-4000-8000-00000000AB12.png"));
    const std::vector<std::string> bad = {"", "..", "a/b", "a b", "a.png", "x\n", std::string(65, 'a')};
    for (const std::string& name : bad) {
        EXPECT_FALSE(KavloThumbnails::fileNameForIdentifier(name)) << name;
    }
}

// --- Account requests ---------------------------------------------------------------------------

TEST_F(KavloUserRefreshTest, AddingAChildSucceedsEvenWhenTheReloginAfterItFails) {
    ASSERT_TRUE(signIn());
    Catcher<std::optional<Dictionary>, OptError> done;
    user->addChildWithInfo(Dictionary{{"name", "Eve"}, {"filter_level_id", "5"}}, done.completion());
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.get<1>());
    ASSERT_TRUE(done.get<0>());
    const Value record(*done.get<0>());
    ASSERT_TRUE(record.stringFor("name"));
    EXPECT_EQ(*record.stringFor("name"), "Eve");
    settle();
    EXPECT_EQ(done.calls(), 1);

    rest->script("managed-user/add", {.answer = RestStandin::Answer::code, .code = "302"});
    Catcher<std::optional<Dictionary>, OptError> refused;
    user->addChildWithInfo(Dictionary{{"name", "Fay"}}, refused.completion());
    ASSERT_TRUE(refused.wait());
    test::expectKavloError(refused.get<1>(), 402, WebServices::kAddManagedUserErrorText, "302");
    EXPECT_FALSE(refused.get<0>());
}

TEST_F(KavloUserRefreshTest, GraceTimeGoesOutForTheMappedChildAndIsRefusedLocallyForAnUnmappedUser) {
    ASSERT_TRUE(signIn());
    store3({{"kid-1", child("kid-1", "Ada", "t")}});
    user->setMacUserProfileMap(KavloUser::UidMap{{1501, "kid-1"}});
    rest->addChild(test::kParentEmail, {.uuid = "kid-1"});

    Catcher<OptError> sent;
    user->requestGraceTime(std::string("15"), std::string("homework"), std::string("1501"), sent.completion());
    ASSERT_TRUE(sent.wait());
    EXPECT_FALSE(sent.get<0>());
    auto requests = rest->graceTimeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].stringFor("managed_user_uuid") ? *requests[0].stringFor("managed_user_uuid") : "", "kid-1");
    EXPECT_EQ(requests[0].integerFor("required_time"), std::optional<std::int64_t>(900));
    EXPECT_EQ(requests[0].stringFor("notes") ? *requests[0].stringFor("notes") : "", "homework");

    Catcher<OptError> unmapped;
    user->requestGraceTime(std::string("15"), std::nullopt, std::string("1502"), unmapped.completion());
    ASSERT_TRUE(unmapped.wait());
    ASSERT_TRUE(unmapped.get<0>());
    EXPECT_EQ(unmapped.get<0>()->code, kavloerror::kMissingParameter);
    EXPECT_EQ(rest->graceTimeRequests().size(), 1u) << "nothing is sent for nobody";
}

TEST_F(KavloUserRefreshTest, OneChildsDashboardAddressIsSetOnThatProfileOnly) {
    ASSERT_TRUE(signIn());
    rest->addChild(test::kParentEmail, {.uuid = "kid-1", .dashboardUrl = "https://dash.test/d/tok-1"});
    auto one = child("kid-1", "Ada", "t");
    auto two = child("kid-2", "Bo", "t");
    two->setDashboardURL(std::string("https://dash.test/d/old"));
    store3({{"kid-1", one}, {"kid-2", two}});
    Catcher<OptError, std::optional<std::string>> done;
    user->updateDashboardURLForProfile(one, done.completion());
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.get<0>());
    EXPECT_EQ(done.get<1>(), std::optional<std::string>("https://dash.test/d/tok-1"));
    EXPECT_EQ(one->dashboardURL(), done.get<1>());
    EXPECT_EQ(two->dashboardURL(), std::optional<std::string>("https://dash.test/d/old"));

    Catcher<OptError, std::optional<std::string>> unknown;
    user->updateDashboardURLForProfile(nullptr, unknown.completion());
    ASSERT_TRUE(unknown.wait());
    test::expectKavloError(unknown.get<0>(), 402, WebServices::kChildDashboardUrlErrorText, "301");
}

TEST_F(KavloUserRefreshTest, AFailedDashboardAddressUpdateLogsTheStatusOrTheNetworkError) {
    ASSERT_TRUE(signIn());
    rest->addChild(test::kParentEmail, {.uuid = "kid-1", .dashboardUrl = "https://dash.test/d/tok-1"});
    auto one = child("kid-1", "Ada", "t");
    store3({{"kid-1", one}});
    std::mutex logMutex;
    std::vector<std::string> lines;
    log::resetSinks();
    log::addCallbackSink([&](log::Level, const std::string& line) {
        if (line.find("Error in updating profile with Dashboard URL") == std::string::npos) return;
        std::lock_guard lock(logMutex);
        lines.push_back(line);
    });
    struct SinkRemover {
        ~SinkRemover() { log::resetSinks(); }
    } sinkRemover;
    auto updateAndLog = [&]() -> std::string {
        {
            std::lock_guard lock(logMutex);
            lines.clear();
        }
        Catcher<OptError, std::optional<std::string>> done;
        user->updateDashboardURLForProfile(one, done.completion());
        EXPECT_TRUE(done.wait());
        EXPECT_TRUE(done.get<0>());
        std::lock_guard lock(logMutex);
        return lines.size() == 1 ? lines[0] : ::testing::PrintToString(lines);
    };

    rest->script("child/web-url",
                 {.answer = RestStandin::Answer::status, .httpStatus = 500, .body = "<html>oops</html>", .times = 1});
    const std::string status = updateAndLog();
    EXPECT_NE(status.find("code 500"), std::string::npos) << status;

    // No server at all: the connection's own error is named.
    rest->stop();
    const std::string network = updateAndLog();
    EXPECT_NE(network.find("Could not connect to the server"), std::string::npos) << network;
    EXPECT_EQ(one->dashboardURL(), std::nullopt);
}

TEST_F(KavloUserRefreshTest, APasswordResetPassesTheServersAnswerOn) {
    Catcher<OptError> known;
    user->resetUserPasswordForEmailID(std::string(test::kParentEmail), known.completion());
    ASSERT_TRUE(known.wait());
    EXPECT_FALSE(known.get<0>());
    Catcher<OptError> unknown;
    user->resetUserPasswordForEmailID(std::string("nobody@example.com"), unknown.completion());
    ASSERT_TRUE(unknown.wait());
    test::expectKavloError(unknown.get<0>(), 402, WebServices::kResetUserPasswordErrorText, "105");
}

}  // namespace
}  // namespace kavlo
