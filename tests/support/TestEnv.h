#pragma once

// What every test may need: a temporary root, the run's test PKI, the private bus.

#include <filesystem>
#include <map>
#include <string>

namespace kavlo::test {

// A fresh folder under the build tree (or /tmp), removed when the object goes.
class TempRoot {
public:
    // Reach::everyone: mode 0755 in a temporary folder every uid can enter, whatever folder the
    // checkout is in, for tests that run something as another uid.
    enum class Reach { owner, everyone };
    explicit TempRoot(Reach reach = Reach::owner);
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The path of one of the service's absolute paths ("/Library/Kavlo/...") below this root.
    std::filesystem::path under(const std::string& absolute) const;

private:
    std::filesystem::path path_;
};

// Folder of the test PKI made once per run (ca.pem, server.pem/key, client.pem/key, client.p12
// with pass "test", other-ca.pem, untrusted*.pem, wrong-host*.pem, pool/keyN.pem).
std::filesystem::path pkiDir();
std::string pkiFile(const std::string& name);
std::string readFile(const std::filesystem::path& p);

// A temporary folder (TMPDIR, else /tmp, else /var/tmp) that every uid can enter.
std::filesystem::path everyoneTempDir();

// Address of the run's private D-Bus daemon ("unix:path=..."), or empty when there is none.
std::string privateBusAddress();

// Test values of the secrets the service needs at start, each of its form (the REST ones match
// the REST stand-in's test secrets). Merge them into a service's environment.
std::map<std::string, std::string> serviceSecrets();

// The source tree (for resource files).
std::filesystem::path sourceDir();
// The build tree (the programs under test).
std::filesystem::path binaryDir();
// The folder a test's screenshots of `application` go to, made when missing.
std::filesystem::path screenshotFolder(const std::string& application);

// `env` with the settings that describe a host from fixture files in `folder` (passwd, group,
// login.defs, machine-id, localtime) and the resources of the source tree; entries already in
// `env` win.
std::map<std::string, std::string> withFixtureHost(const std::filesystem::path& folder,
                                                   std::map<std::string, std::string> env = {});

// What a whole-service test starts the service with.
struct ServiceEnvironment {
    std::filesystem::path root{};      // KAVLO_ROOT
    std::filesystem::path fixtures{};  // the host's files (withFixtureHost)
    std::string bus{};                 // KAVLO_DBUS_ADDRESS; empty: the run's private bus
    // Both filter hosts. An address literal: resolving a name needs no network (a namespace has
    // no resolver, and a name would hold every start and stop on its time-out).
    std::string filterHost = "127.0.0.1:9";
    std::string restHost{};                      // KAVLO_REST_API_HOST; empty: not set
    bool trustTestCA = false;                    // KAVLO_CA_FILE: the run's test CA
    std::map<std::string, std::string> extra{};  // anything else; wins over the above
};
// The environment: the test secrets, the fixture host, the root, the bus and the hosts.
std::map<std::string, std::string> serviceEnvironment(const ServiceEnvironment& e);

}  // namespace kavlo::test
