#pragma once

// The account world the service tests build under a temporary root: the store, the local
// accounts, the device record, the account and its settings.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/accounts/LocalAccounts.h"
#include "platform/dispatch/Clock.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/Base/Settings.h"
#include "tests/doubles/FakeDeviceInfo.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

// Writes `text` at `path`, making its folders.
inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The service's store at its place below the root; few key-derivation rounds, so opening is
// cheap. A null clock is the system clock.
inline PersistentDataOptions storeOptions(const TempRoot& root, ClockPtr clock = nullptr) {
    PersistentDataOptions o;
    o.appName = "KavloService";
    o.filePath = root.under("/Library/Kavlo/Service/kavlo_service.data").string();
    o.keychainDirectory = root.under("/Library/Kavlo/Keychains").string();
    o.keychainPassword = "test-keychain-password";
    o.clock = std::move(clock);
    o.keyDerivationRounds = 2000;
    return o;
}

inline std::shared_ptr<PersistentData> openStore(const TempRoot& root, ClockPtr clock = nullptr) {
    return std::make_shared<PersistentData>(storeOptions(root, std::move(clock)));
}

// Local accounts that list nobody (their files do not exist).
inline std::shared_ptr<LocalAccounts> noLocalAccounts() {
    LocalAccountsSources nowhere;
    nowhere.passwdFile = "/nonexistent/passwd";
    nowhere.groupFile = "/nonexistent/group";
    return LocalAccounts::create(nowhere);
}

// Local-account files below the root: etc/machine-id holding `machineId`, etc/login.defs with
// UIDs 500 to 60000, and icons/; the test writes etc/passwd and etc/group.
inline LocalAccountsSources localAccountsUnder(const TempRoot& root, const std::string& machineId) {
    LocalAccountsSources sources;
    sources.passwdFile = (root.path() / "etc/passwd").string();
    sources.groupFile = (root.path() / "etc/group").string();
    sources.loginDefs = (root.path() / "etc/login.defs").string();
    sources.machineIdFile = (root.path() / "etc/machine-id").string();
    sources.iconDirectory = (root.path() / "icons").string();
    writeTextFile(sources.machineIdFile, machineId + "\n");
    writeTextFile(sources.loginDefs, "UID_MIN 500\nUID_MAX 60000\n");
    return sources;
}

// The production filter host is `filterHost`; the other hosts are names that never resolve.
inline SettingsEndpoints filterEndpoints(const std::string& filterHost) {
    SettingsEndpoints endpoints;
    endpoints.productionFilterHost = filterHost;
    endpoints.stagingFilterHost = "filter-staging.test";
    endpoints.productionWebServiceHost = "api.test";
    endpoints.stagingWebServiceHost = "api-staging.test";
    endpoints.clientID = "client";
    return endpoints;
}

inline std::shared_ptr<KavloProfile> makeProfile(const std::string& id, std::optional<std::string> token) {
    auto p = std::make_shared<KavloProfile>();
    p->setIdentifier(id);
    p->setToken(std::move(token));
    return p;
}

// An account against a filter server: a device record with a fixed identifier on a fake
// machine, an account with no local users, and settings naming the filter host; the store,
// account and settings share `clock`.
struct FilterAccountWorld {
    std::shared_ptr<PersistentData> store;
    std::shared_ptr<FakeDeviceInfo> machine;
    std::shared_ptr<KavloDevice> device;
    std::shared_ptr<KavloUser> user;
    std::shared_ptr<Settings> settings;

    // One profile, "child-1", with that token (or none).
    void setSingleProfile(std::optional<std::string> token) const {
        user->setProfiles(KavloUser::ProfileStore{{"child-1", makeProfile("child-1", std::move(token))}});
    }
};

inline FilterAccountWorld makeFilterAccountWorld(std::shared_ptr<PersistentData> store,
                                                 std::shared_ptr<FakeDeviceInfo> machine, ClockPtr clock,
                                                 const std::string& deviceId, const std::string& filterHost) {
    FilterAccountWorld w;
    w.store = std::move(store);
    w.machine = std::move(machine);
    w.machine->setOsVersion("12.4.0");
    w.device = std::make_shared<KavloDevice>(w.store, w.machine);
    w.device->setUuid(deviceId);
    w.user = std::make_shared<KavloUser>(w.device, nullptr, nullptr, w.store, nullptr, noLocalAccounts(), clock);
    w.settings = std::make_shared<Settings>(w.store, nullptr, filterEndpoints(filterHost));
    return w;
}

}  // namespace kavlo::test
