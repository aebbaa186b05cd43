// UIInterface against a scripted control server: the login, status and map replies read into
// records, the parameters of the typed operations, and the operations without a connection.
// (The service itself cannot sign in yet, so the login and map replies come from the script.)

#include <gtest/gtest.h>

#include "client/UIErrors.h"
#include "client/UIInterface.h"
#include "client/tests/UITestSupport.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace kavlo;
using namespace kavlo::ui;
using namespace kavlo::ui::test;

namespace {

constexpr const char* kHash = "HASH123456";

// One value handed over from a completion, waited for with a bound.
template <class T>
class Box {
public:
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
        }
        changed_.notify_all();
    }
    T get() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kWaitLimit, [&] { return value_.has_value(); })) {
            ADD_FAILURE() << "no completion";
            return T{};
        }
        return *value_;
    }
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

struct Login {
    std::vector<KavloProfilePtr> profiles;
    KavloMapping mapping;
    std::optional<ParentModeRecord> parentMode;
    std::optional<std::string> thumbnail, name;
    OptError error;
    bool onMain = false;
};

Dictionary profileEntry(const char* id, const char* name) {
    Dictionary d{{"name", Value(name)}};
    if (id) d["identifier"] = Value(id);
    return d;
}
Value pair(const char* uuid, const char* profileId) {
    Dictionary d;
    if (uuid) d["uuid"] = Value(uuid);
    if (profileId) d["profileid"] = Value(profileId);
    return Value(d);
}

const Dictionary kLoginReply{
    {"user", Value(Dictionary{{"token", Value("TOKEN-1")}, {"expiry", Value("900")}})},
    {"profiles", Value(Array{
                     Value(Dictionary{{"identifier", Value("c1")},
                                      {"name", Value("Robin")},
                                      {"age", Value(std::int64_t{8})},
                                      {"thumbnailurl", Value("https://pictures.example/c1.png")},
                                      {"thumbnail", Value("/Library/Kavlo/Thumbnails/c1.png")},
                                      {"filteringlevel", Value("strict")}}),
                     Value(profileEntry("c2", "Sam")),
                     Value(profileEntry(nullptr, "no identifier")),
                     Value(profileEntry("c1", "Robin again")),
                     Value("not a profile"),
                 })},
    {"mapping",
     Value(Array{pair("U1", "c1"), pair("U2", "unknown"), pair("U3", nullptr), pair(nullptr, "c2"), pair("U4", "c2")})},
    {"parentmode", Value(Dictionary{{"key", Value("501")},
                                    {"mapping", Value(Array{pair("U9", "c2")})},
                                    {"durationString", Value("System Sleep")},
                                    {"endDate", Value(Date{800000000})}})},
    {"user_name", Value("Parent")},
    {"user_account_thumbnail", Value("https://pictures.example/parent.png")},
};

class UIInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ScriptedControlServer>([this](const ScriptedRequest& r) { return answer(r); });
    }
    ScriptedControlServer::Answer answer(const ScriptedRequest& r) {
        if (r.command == "initialize") {
            EXPECT_TRUE(waitUntil([&] { return !holdInitialize_.load(); }));
            return {initializeReply()};
        }
        if (r.command == "login" || r.command == "firstlogin") return {okReply(kLoginReply)};
        if (r.command == "uninstall") return ScriptedControlServer::Answer::closing();
        if (r.command == "addchild") return {okReply({{"child", Value("made")}})};
        if (r.command == "notifierstate") {
            return {errorReply(
                {{"code", Value("202")}, {"message", Value("UI Interface Error")}, {"domain", Value("Kavlo")}})};
        }
        if (r.command == "status") return {okReply({{"filter", Value(Dictionary{{"filtering", Value("0")}})}})};
        return {okReply({})};
    }
    std::shared_ptr<UIInterface> makeInterface() {
        UIInterfaceOptions options;
        options.host = "127.0.0.1";
        options.port = server_->port();
        options.connection.hashPlaceholder = kHash;
        options.connection.mainQueue = main_;
        options.connection.expectedServiceOwner = ::getuid();
        return UIInterface::create(options);
    }
    Login login(UIInterface& ui, bool first) {
        Box<Login> box;
        if (first) {
            EXPECT_TRUE(ui.firstLoginWithEmail(
                "parent@example.com", "5F4D", [&](auto p, auto m, auto pm, auto t, auto n, auto e) {
                    box.set(Login{std::move(p), std::move(m), std::move(pm), std::move(t), std::move(n), std::move(e),
                                  main_->isCurrent()});
                }));
        } else {
            EXPECT_TRUE(ui.loginWithEmail("parent@example.com", "5F4D", [&](auto p, auto m, auto pm, auto e) {
                box.set(Login{std::move(p), std::move(m), std::move(pm), {}, {}, std::move(e), main_->isCurrent()});
            }));
        }
        return box.get();
    }
    OptError errorOf(const std::function<void(UIInterface::ErrorCompletion)>& op, bool* synchronous = nullptr) {
        Box<OptError> box;
        op([&](OptError e) { box.set(std::move(e)); });
        if (synchronous) *synchronous = box.isSet();
        return box.get();
    }

    std::shared_ptr<DispatchQueue> main_ = DispatchQueue::create("TestMain");
    // While set, "initialize" is not answered (so a command given meanwhile is queued behind it).
    // Declared before the server, whose script reads it, so it outlives the server's thread.
    std::atomic<bool> holdInitialize_{false};
    std::unique_ptr<ScriptedControlServer> server_;
};

TEST_F(UIInterfaceTest, TheLoginReplyBecomesProfilesMappingAndParentModeAndItsTokenIsUsed) {
    auto ui = makeInterface();
    Login l = login(*ui, false);
    ASSERT_FALSE(l.error);
    EXPECT_TRUE(l.onMain);
    // By identifier: the later "c1" replaces the earlier one, the one without identifier is dropped.
    ASSERT_EQ(l.profiles.size(), 2u);
    EXPECT_EQ(l.profiles[0]->identifier, "c1");
    EXPECT_EQ(l.profiles[0]->name, "Robin again");
    EXPECT_FALSE(l.profiles[0]->age);
    EXPECT_EQ(l.profiles[1]->identifier, "c2");
    // Only the pairs whose profile the reply lists; the entries share the profile objects.
    ASSERT_EQ(l.mapping.size(), 2u);
    EXPECT_EQ(l.mapping.at("U1")->kavloProfile, l.profiles[0]);
    EXPECT_EQ(l.mapping.at("U1")->uid, std::nullopt);
    EXPECT_EQ(l.mapping.at("U4")->kavloProfile, l.profiles[1]);
    // Parent mode until the system sleeps: no end date.
    ASSERT_TRUE(l.parentMode);
    ASSERT_TRUE(l.parentMode->profile);
    EXPECT_EQ(l.parentMode->profile->kavloProfile, l.profiles[1]);
    EXPECT_EQ(l.parentMode->profile->uid, "501");
    EXPECT_EQ(l.parentMode->key, "U9");
    EXPECT_EQ(l.parentMode->duration, "System Sleep");
    EXPECT_FALSE(l.parentMode->endDate);
    EXPECT_FALSE(l.thumbnail);  // "login" does not read the first-login extras

    // The token now goes with "status"; an id of 0 names no account.
    Box<std::shared_ptr<KavloFilterStatus>> s1, s2;
    ui->statusWithUID(501, [&](auto status, OptError e) {
        EXPECT_FALSE(e);
        s1.set(status);
    });
    ui->statusWithUID(0, [&](auto status, OptError) { s2.set(status); });
    ASSERT_TRUE(s1.get());
    EXPECT_FALSE(s1.get()->filteringEnabled);
    ASSERT_TRUE(s2.get());

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(
        requests[1].params(),
        (Dictionary{{"hash", Value(kHash)},
                    {"user", Value(Dictionary{{"email", Value("parent@example.com")}, {"passwd", Value("5F4D")}})}}));
    const Value token(Dictionary{{"token", Value("TOKEN-1")}});
    EXPECT_EQ(
        requests[2].params(),
        (Dictionary{{"hash", Value(kHash)}, {"macuser", Value(Dictionary{{"uid", Value("501")}})}, {"user", token}}));
    EXPECT_EQ(requests[3].params(), (Dictionary{{"hash", Value(kHash)}, {"user", token}}));
}

TEST_F(UIInterfaceTest, FirstLoginAlsoGivesTheAccountsNameAndPicture) {
    auto ui = makeInterface();
    Login l = login(*ui, true);
    ASSERT_FALSE(l.error);
    EXPECT_EQ(l.name, "Parent");
    EXPECT_EQ(l.thumbnail, "https://pictures.example/parent.png");
    EXPECT_EQ(server_->requests().at(1).command, "firstlogin");
}

TEST(LoginReply, ParentModeVariants) {
    struct Case {
        const char* what;
        std::optional<Value> parentMode;
        bool record;
        bool profile;
        bool endDate;
    };
    const Value date(Date{800000000});
    const Case cases[] = {
        {"no parent mode", std::nullopt, false, false, false},
        {"a duration with its end date",
         Value(Dictionary{{"key", Value("501")},
                          {"mapping", Value(Array{pair("U1", "c1")})},
                          {"durationString", Value("1 hour")},
                          {"endDate", date}}),
         true, true, true},
        {"a duration without end date",
         Value(Dictionary{
             {"key", Value("501")}, {"mapping", Value(Array{pair("U1", "c1")})}, {"durationString", Value("1 hour")}}),
         true, true, false},
        {"a profile the reply does not list",
         Value(Dictionary{{"key", Value("501")},
                          {"mapping", Value(Array{pair("U1", "c1"), pair("U2", "gone"), pair("U1", "c1")})},
                          {"durationString", Value("1 hour")},
                          {"endDate", date}}),
         false, false, false},
        {"an empty list", Value(Dictionary{{"key", Value("501")}, {"mapping", Value(Array{})}}), true, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Dictionary reply{{"profiles", Value(Array{Value(profileEntry("c1", "Robin"))})}};
        if (k.parentMode) reply["parentmode"] = *k.parentMode;
        const LoginReply r = UIInterface::readLoginReply(reply, false);
        ASSERT_EQ(r.parentMode.has_value(), k.record);
        if (!k.record) continue;
        EXPECT_EQ(r.parentMode->profile != nullptr, k.profile);
        EXPECT_EQ(r.parentMode->endDate.has_value(), k.endDate);
        if (k.endDate) {
            EXPECT_EQ(*r.parentMode->endDate, date);
        }
    }
}

TEST_F(UIInterfaceTest, ParametersOfTheTypedOperations) {
    auto ui = makeInterface();
    ASSERT_FALSE(login(*ui, false).error);
    auto profile = std::make_shared<KavloProfile>();
    profile->identifier = "c1";
    auto entry = std::make_shared<KavloProfileUID>();
    entry->kavloProfile = profile;
    entry->uid = "1000";
    auto unfilled = std::make_shared<KavloProfileUID>();
    unfilled->kavloProfile = profile;
    EXPECT_FALSE(errorOf([&](auto done) { ui->updateMapping({{"U1", entry}, {"U2", unfilled}}, done); }));
    EXPECT_FALSE(errorOf([&](auto done) { ui->setAutoUpdateCheckState(true, done); }));
    // The service's refusal reaches the completion.
    OptError refused = errorOf([&](auto done) { ui->setNotifierState(false, done); });
    EXPECT_EQ(codeOf(refused), 202);
    EXPECT_EQ(refused->domain, "Kavlo");
    EXPECT_FALSE(errorOf([&](auto done) {
        ui->enableParentModeTill(Value(Date{800000000}), std::string("start"), std::string("1 hour"), std::string("c1"),
                                 std::string("1000"), std::nullopt, done);
    }));
    EXPECT_FALSE(errorOf([&](auto done) { ui->stopParentModeWithParameter(std::string("stop"), done); }));
    Box<std::optional<Dictionary>> child;
    // The picture goes as the Base64 text of its PNG, which is what the service reads.
    ui->addChildWithName(Value("Kim"), Value(std::int64_t{9}), std::nullopt, Value("strict"), std::nullopt,
                         Data{0x89, 'P', 'N', 'G'}, [&](auto reply, OptError e) {
                             EXPECT_FALSE(e);
                             child.set(reply);
                         });
    EXPECT_EQ(child.get(), (Dictionary{{"child", Value("made")}}));

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 8u);
    // Each of them, "addchild" too, carries the hash and the token the login reply gave.
    auto withoutHashAndToken = [](std::optional<Dictionary> p) {
        EXPECT_TRUE(p && p->count("hash") && p->count("user"));
        if (!p) return Dictionary{};
        EXPECT_EQ(Value(p->at("user")), Value(Dictionary{{"token", Value("TOKEN-1")}}));
        p->erase("hash");
        p->erase("user");
        return *p;
    };
    EXPECT_EQ(
        withoutHashAndToken(requests[2].params()),
        (Dictionary{{"mapping", Value(Array{Value(Dictionary{
                                    {"uuid", Value("U1")}, {"profileid", Value("c1")}, {"uid", Value("1000")}})})}}));
    EXPECT_EQ(withoutHashAndToken(requests[3].params()), (Dictionary{{"enabled", Value(std::int64_t{1})}}));
    EXPECT_EQ(withoutHashAndToken(requests[4].params()), (Dictionary{{"show", Value(std::int64_t{0})}}));
    EXPECT_EQ(withoutHashAndToken(requests[5].params()), (Dictionary{{"endDate", Value(Date{800000000})},
                                                                     {"parameter", Value("start")},
                                                                     {"durationString", Value("1 hour")},
                                                                     {"profileid", Value("c1")},
                                                                     {"uid", Value("1000")}}));
    EXPECT_EQ(withoutHashAndToken(requests[6].params()), (Dictionary{{"parameter", Value("stop")}}));
    EXPECT_EQ(requests[7].command, "addchild");
    EXPECT_EQ(withoutHashAndToken(requests[7].params()), (Dictionary{{"name", Value("Kim")},
                                                                     {"age", Value(std::int64_t{9})},
                                                                     {"filterLevel", Value("strict")},
                                                                     {"imageData", Value("iVBORw==")}}));
}

TEST_F(UIInterfaceTest, AfterTheCloseSomeOperationsAnswerEightAtOnceAndOthersReconnect) {
    auto ui = makeInterface();
    ASSERT_FALSE(login(*ui, false).error);
    auto first = ui->connection();
    // The script closes the connection on "uninstall".
    EXPECT_EQ(codeOf(errorOf([&](auto done) { ui->uninstallKavloWithCompletionHandler(done); })),
              uierror::kConnectionClosed);
    // The close reaches the interface on the main queue after the completions.
    ASSERT_TRUE(waitUntil([&] { return ui->connection() == nullptr; }));

    const std::size_t sent = server_->requests().size();
    const std::vector<std::pair<const char*, std::function<void(UIInterface::ErrorCompletion)>>> closedOps = {
        {"updateMapping", [&](auto done) { ui->updateMapping({}, done); }},
        {"setNotifierState", [&](auto done) { ui->setNotifierState(true, done); }},
        {"setAutoUpdateCheckState", [&](auto done) { ui->setAutoUpdateCheckState(true, done); }},
        {"setAutoUpdateDownloadState", [&](auto done) { ui->setAutoUpdateDownloadState(true, done); }},
        {"setSendDiagnosticsState", [&](auto done) { ui->setSendDiagnosticsState(true, done); }},
        {"uninstall", [&](auto done) { ui->uninstallKavloWithCompletionHandler(done); }},
        {"enableParentModeTill",
         [&](auto done) {
             ui->enableParentModeTill(Value(Date{1}), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, done);
         }},
        {"stopParentModeWithParameter", [&](auto done) { ui->stopParentModeWithParameter(std::string("stop"), done); }},
    };
    for (const auto& [name, op] : closedOps) {
        SCOPED_TRACE(name);
        bool synchronous = false;
        EXPECT_EQ(codeOf(errorOf(op, &synchronous)), uierror::kConnectionClosed);
        EXPECT_TRUE(synchronous);
        EXPECT_EQ(ui->connection(), nullptr);
    }
    EXPECT_EQ(server_->requests().size(), sent);

    // "status" makes a new connection: "initialize", then "status", without a token.
    Box<OptError> status;
    holdInitialize_ = true;
    ui->statusWithUID(1000, [&](auto, OptError e) { status.set(std::move(e)); });
    holdInitialize_ = false;
    EXPECT_FALSE(status.get());
    ASSERT_NE(ui->connection(), nullptr);
    EXPECT_NE(ui->connection(), first);
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), sent + 2);
    EXPECT_EQ(requests[sent].command, "initialize");
    EXPECT_EQ(requests[sent].connection, 1u);
    EXPECT_EQ(requests[sent + 1].command, "status");
    EXPECT_EQ(requests[sent + 1].params()->count("user"), 0u);
    // The new connection holds no token: "map" on it is refused until a login.
    EXPECT_EQ(codeOf(errorOf([&](auto done) { ui->updateMapping({}, done); })), uierror::kNoLoginToken);
    // "resetpassword" and "addchild" reconnect on demand too, so they are answered.
    EXPECT_FALSE(errorOf([&](auto done) { ui->forgotPasswordForEmailID(std::string("parent@example.com"), done); }));
}

}  // namespace
