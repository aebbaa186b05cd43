#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/log/Log.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;

namespace {

constexpr const char* kClientKey = "Zq81Lr0aXv5m2Kt9Pw3Hs7Dn4Bc6Fy1J";

Deployment testDeployment() {
    return Deployment({
        {"KAVLO_PRODUCTION_FILTER_HOST", "filter.prod.test"},
        {"KAVLO_STAGING_FILTER_HOST", "filter.stage.test:8443"},
        {"KAVLO_PRODUCTION_WEBSERVICE_HOST", "api.prod.test"},
        {"KAVLO_STAGING_WEBSERVICE_HOST", "api.stage.test"},
        {"KAVLO_CLIENT_KEY", kClientKey},
    });
}

struct Endpoints {
    std::string filterURL, webserviceBaseURL, clientID, clientKey, reachabilityHost, ipfetchURL;
    friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

std::ostream& operator<<(std::ostream& os, const Endpoints& e) {
    return os << "{" << e.filterURL << ", " << e.webserviceBaseURL << ", " << e.clientID << ", key "
              << (e.clientKey.empty() ? "empty" : "set") << ", " << e.reachabilityHost << ", " << e.ipfetchURL << "}";
}

const Endpoints kProduction{"https://filter.prod.test/kavlo2/filter.php",
                            "https://api.prod.test/api",
                            "B7C19F0A3D86E",
                            kClientKey,
                            "filter.prod.test",
                            "http://filter.prod.test/kavlo2/filter.php"};
const Endpoints kStaging{"https://filter.stage.test:8443/kavlo2/filter.php",
                         "https://api.stage.test/api",
                         "B7C19F0A3D86E",
                         kClientKey,
                         "filter.stage.test",
                         "http://filter.stage.test:8443/kavlo2/filter.php"};

Endpoints endpointsOf(const Settings& s) {
    return {s.filterURL(),           s.webserviceBaseURL(), s.webserviceClientID(),
            s.webserviceClientKey(), s.reachabilityHost(),  s.ipfetchURL()};
}

struct Switches {
    bool notifier, diagnostics, staging;
    friend bool operator==(const Switches&, const Switches&) = default;
};

std::ostream& operator<<(std::ostream& os, const Switches& s) {
    return os << "{notifier " << s.notifier << ", diagnostics " << s.diagnostics << ", staging " << s.staging << "}";
}

Switches switchesOf(const Settings& s) {
    return {s.shouldShowNotifier(), s.sendDiagnosticsAllowed(), s.isStagingMode()};
}

class RecordingDelegate : public SettingsDelegate {
public:
    void didUpdateSendDiagnostics(bool allowed) override {
        calls.push_back(std::string("diagnostics ") + (allowed ? "1" : "0"));
    }
    void didUpdateNotifier(bool shown) override { calls.push_back(std::string("notifier ") + (shown ? "1" : "0")); }
    std::vector<std::string> calls;
};

// The real store under a temporary root; restart() writes it out and opens it again, as a
// service restart does.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { store = open(); }

    std::shared_ptr<PersistentData> open() {
        PersistentDataOptions o;
        o.appName = "KavloService";
        o.filePath = root->under("/Library/Kavlo/Service/kavlo_service.data").string();
        o.keychainDirectory = root->under("/Library/Kavlo/Keychains").string();
        o.keychainPassword = "test-keychain-password";
        o.clock = clock;
        o.keyDerivationRounds = 2000;
        return std::make_shared<PersistentData>(o);
    }
    // An empty store in a new root.
    void freshStore() {
        store.reset();
        root = std::make_unique<test::TempRoot>();
        store = open();
    }
    void restart() {
        store->flush();
        store.reset();
        store = open();
    }
    std::optional<Dictionary> storedSwitches() { return store->secureDictionaryForKey("SINFO"); }
    // True when the store holds a change it has not written yet.
    bool storeHasPendingChange() { return store->nextSyncInterval() <= 0; }

    std::unique_ptr<test::TempRoot> root = std::make_unique<test::TempRoot>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<PersistentData> store;
};

}  // namespace

TEST_F(SettingsTest, RestoreRulesFromTheStoredSwitches) {
    struct Case {
        const char* what;
        std::optional<Dictionary> stored;
        Switches expected;
    };
    const std::vector<Case> cases = {
        {"first start", std::nullopt, {true, true, false}},
        {"only STKEY", dict({{"STKEY", true}}), {false, false, true}},
        {"empty entry", Dictionary{}, {false, false, false}},
        {"all three", dict({{"NKEY", true}, {"LKEY", false}, {"STKEY", false}}), {true, false, false}},
        {"numbers", dict({{"NKEY", 1}, {"LKEY", 0}, {"STKEY", 2}}), {true, false, true}},
        {"reals", dict({{"NKEY", 0.0}, {"LKEY", 0.5}, {"STKEY", 0.0}}), {false, true, false}},
        {"other kinds read as off",
         dict({{"NKEY", "1"}, {"LKEY", Data{1}}, {"STKEY", Array{Value(true)}}}),
         {false, false, false}},
    };
    for (const auto& c : cases) {
        freshStore();
        if (c.stored) store->updateSecureDictionary(*c.stored, "SINFO");
        restart();

        Settings settings(store, nullptr, testDeployment());
        EXPECT_EQ(switchesOf(settings), c.expected) << c.what;
        EXPECT_EQ(endpointsOf(settings), c.expected.staging ? kStaging : kProduction) << c.what;
        // Restoring writes nothing.
        EXPECT_EQ(storedSwitches(), c.stored) << c.what;
    }
}

TEST_F(SettingsTest, StagingSwitchSelectsEverySetAtOnceAndAfterRestart) {
    RecordingDelegate delegate;
    {
        Settings settings(store, &delegate, testDeployment());
        ASSERT_EQ(endpointsOf(settings), kProduction);

        settings.setStagingMode(true);
        // The public-address lookup moves with the others, without waiting for a restart.
        EXPECT_EQ(endpointsOf(settings), kStaging);
        EXPECT_TRUE(settings.isStagingMode());
        EXPECT_EQ(storedSwitches(), dict({{"NKEY", true}, {"LKEY", true}, {"STKEY", true}}));
        EXPECT_TRUE(delegate.calls.empty());
    }
    restart();
    {
        Settings settings(store, &delegate, testDeployment());
        EXPECT_EQ(endpointsOf(settings), kStaging);
        settings.setStagingMode(false);
        EXPECT_EQ(endpointsOf(settings), kProduction);
        settings.setStagingMode(false);
        EXPECT_EQ(endpointsOf(settings), kProduction);
    }
    restart();
    Settings settings(store, &delegate, testDeployment());
    EXPECT_EQ(endpointsOf(settings), kProduction);
    EXPECT_TRUE(delegate.calls.empty()) << "the staging switch tells nobody";
}

TEST_F(SettingsTest, SwitchSettersPersistThenNotifyEvenWithoutChange) {
    RecordingDelegate delegate;
    Settings settings(store, &delegate, testDeployment());

    struct Step {
        const char* what;
        void (*apply)(Settings&);
        Switches expected;
        std::vector<std::string> newCalls;
    };
    const std::vector<Step> steps = {
        {"notifier off", [](Settings& s) { s.showNotifier(false); }, {false, true, false}, {"notifier 0"}},
        {"notifier off again", [](Settings& s) { s.showNotifier(false); }, {false, true, false}, {"notifier 0"}},
        {"diagnostics off",
         [](Settings& s) { s.allowAutomaticDiagnostics(false); },
         {false, false, false},
         {"diagnostics 0"}},
        {"diagnostics off again",
         [](Settings& s) { s.allowAutomaticDiagnostics(false); },
         {false, false, false},
         {"diagnostics 0"}},
        {"staging on", [](Settings& s) { s.setStagingMode(true); }, {false, false, true}, {}},
        {"staging on again", [](Settings& s) { s.setStagingMode(true); }, {false, false, true}, {}},
        {"notifier on", [](Settings& s) { s.showNotifier(true); }, {true, false, true}, {"notifier 1"}},
    };
    for (const auto& step : steps) {
        store->flush();
        ASSERT_FALSE(storeHasPendingChange());
        delegate.calls.clear();
        step.apply(settings);
        // Every setter hands the store all three switches, also when nothing changed.
        EXPECT_TRUE(storeHasPendingChange()) << step.what;
        EXPECT_EQ(storedSwitches(), dict({{"NKEY", step.expected.notifier},
                                          {"LKEY", step.expected.diagnostics},
                                          {"STKEY", step.expected.staging}}))
            << step.what;
        EXPECT_EQ(switchesOf(settings), step.expected) << step.what;
        EXPECT_EQ(delegate.calls, step.newCalls) << step.what;
    }

    restart();
    Settings again(store, nullptr, testDeployment());
    EXPECT_EQ(switchesOf(again), (Switches{true, false, true}));
}

TEST_F(SettingsTest, DelegateWithoutOperationsOrNoneStillPersists) {
    SettingsDelegate silent;  // implements neither operation
    Settings settings(store, &silent, testDeployment());
    settings.showNotifier(false);
    settings.setDelegate(nullptr);
    settings.allowAutomaticDiagnostics(false);
    EXPECT_EQ(storedSwitches(), dict({{"NKEY", false}, {"LKEY", false}, {"STKEY", false}}));
}

TEST_F(SettingsTest, ClientKeyComesOnlyFromTheDeploymentAndIsNeverLogged) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    log::resetSinks();
    log::setMask(log::kAll);
    log::addCallbackSink([&](log::Level, const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    {
        Settings settings(store, nullptr, testDeployment());
        settings.setStagingMode(true);
        settings.setStagingMode(false);
        settings.showNotifier(false);
        EXPECT_EQ(settings.webserviceClientKey(), kClientKey);
    }
    // No key in the deployment: no built-in fallback, and the gap is logged.
    Settings keyless(store, nullptr, Deployment({{"KAVLO_PRODUCTION_FILTER_HOST", "filter.prod.test"}}));
    EXPECT_EQ(keyless.webserviceClientKey(), "");
    keyless.setStagingMode(true);
    EXPECT_EQ(keyless.webserviceClientKey(), "");
    log::resetSinks();

    std::lock_guard lock(linesMutex);
    bool reportedMissing = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(kClientKey), std::string::npos) << line;
        if (line.find("client key") != std::string::npos) reportedMissing = true;
    }
    EXPECT_TRUE(reportedMissing);
}

TEST_F(SettingsTest, HostSettingsWithPortsAndAddressLiterals) {
    struct Case {
        std::string filterHost;
        std::string reachabilityHost;
    };
    const std::vector<Case> cases = {
        {"filter.example", "filter.example"},
        {"127.0.0.1:40123", "127.0.0.1"},
        {"[::1]:40123", "::1"},
        {"[::1]", "::1"},
    };
    for (const auto& c : cases) {
        Settings settings(nullptr, nullptr,
                          SettingsEndpoints{c.filterHost, "s.example", "w.example", "ws.example", "ID", std::nullopt});
        EXPECT_EQ(settings.reachabilityHost(), c.reachabilityHost) << c.filterHost;
        EXPECT_EQ(settings.filterURL(), "https://" + c.filterHost + "/kavlo2/filter.php");
        EXPECT_EQ(settings.ipfetchURL(), "http://" + c.filterHost + "/kavlo2/filter.php");
    }
}
