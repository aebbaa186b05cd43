#include "tests/support/TestEnv.h"
#include "tests/support/Strict.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavlo::test {

namespace fs = std::filesystem;

static fs::path envPath(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

// Whether every folder from / down to `dir` lets others through.
static bool othersCanEnter(const fs::path& dir) {
    std::error_code ec;
    fs::path p = fs::canonical(dir, ec);
    if (ec) return false;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.root_path()) return true;
        p = p.parent_path();
    }
}

fs::path everyoneTempDir() {
    std::error_code ec;
    for (fs::path candidate : {fs::temp_directory_path(ec), fs::path("/tmp"), fs::path("/var/tmp")}) {
        if (!candidate.empty() && othersCanEnter(candidate)) return candidate;
    }
    throw std::runtime_error("no temporary folder that every uid can enter");
}

TempRoot::TempRoot(Reach reach) {
    fs::path base;
    if (reach == Reach::everyone) {
        base = everyoneTempDir();
    } else {
        base = envPath("KAVLO_BINARY_DIR", fs::temp_directory_path()) / "test-roots";
        fs::create_directories(base);
    }
    std::string templ = (base / (reach == Reach::everyone ? "kavlo-root-XXXXXX" : "root-XXXXXX")).string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    if (reach == Reach::everyone && ::chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
}

TempRoot::~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempRoot::under(const std::string& absolute) const { return path_ / fs::path(absolute).relative_path(); }

fs::path pkiDir() { return envPath("KAVLO_TEST_PKI", fs::path("build/debug/test-pki")); }

std::string pkiFile(const std::string& name) { return (pkiDir() / name).string(); }

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string privateBusAddress() {
    fs::path dir = envPath("KAVLO_TEST_DBUS_DIR", fs::path());
    if (dir.empty()) return {};
    std::string a = readFile(dir / "address");
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    return a;
}

bool strictTests() {
    const char* v = std::getenv("KAVLO_STRICT_TESTS");
    return v && std::string(v) == "1";
}

fs::path sourceDir() { return envPath("KAVLO_SOURCE_DIR", fs::current_path()); }

fs::path binaryDir() { return envPath("KAVLO_BINARY_DIR", fs::path(".")); }

fs::path screenshotFolder(const std::string& application) {
    const fs::path out = binaryDir() / "screenshots" / application;
    fs::create_directories(out);
    return out;
}

std::map<std::string, std::string> withFixtureHost(const fs::path& folder, std::map<std::string, std::string> env) {
    env.merge(std::map<std::string, std::string>{
        {"KAVLO_PASSWD_FILE", (folder / "passwd").string()},
        {"KAVLO_GROUP_FILE", (folder / "group").string()},
        {"KAVLO_LOGIN_DEFS", (folder / "login.defs").string()},
        {"KAVLO_MACHINE_ID_FILE", (folder / "machine-id").string()},
        {"KAVLO_LOCALTIME_FILE", (folder / "localtime").string()},
        {"KAVLO_RESOURCE_DIR", (sourceDir() / "resources").string()},
    });
    return env;
}

std::map<std::string, std::string> serviceSecrets() {
    return {
        {"KAVLO_KEYCHAIN_PASSWORD", "test-keychain-password"},
        {"KAVLO_CLIENT_KEY", "Rk7m2Qx9Vb4Np6Ls1Tz8Wc3Yd5Fh0Ja"},
        {"KAVLO_FILTER_PROOF_CONSTANT", "Xr7Lm2Qw9Tz4Kp6B"},
        {"KAVLO_REST_LOGIN_TOKEN", "Lg8#tQ2z"},
        {"KAVLO_SESSIONLESS_KEY", "0A1B2C3D4E5F60718293A4B5C6D7E"},
        {"KAVLO_REST_DEFAULT_CLIENT_KEY", "qwmzkvb"},
        {"KAVLO_REST_SESSIONLESS_TOKEN", "K7Q2M9X4V1B8N3C6Z5L0P2R7T9W4Y"},
        {"KAVLO_REST_FALLBACK_SESSIONLESS_TOKEN", "5f2b9c0e7a1d4e8f6b3c2a9d0e1f7a4b"},
        {"KAVLO_XML_PLACEHOLDER_KEY", "Ph8-char"},
        {"KAVLO_KEXT_CONSTANT", "kext-test-constant"},
    };
}

std::map<std::string, std::string> serviceEnvironment(const ServiceEnvironment& e) {
    std::map<std::string, std::string> env = e.extra;
    env.merge(std::map<std::string, std::string>{
        {"KAVLO_ROOT", e.root.string()},
        {"KAVLO_DBUS_ADDRESS", e.bus.empty() ? privateBusAddress() : e.bus},
        {"KAVLO_PRODUCTION_FILTER_HOST", e.filterHost},
        {"KAVLO_STAGING_FILTER_HOST", e.filterHost},
    });
    if (!e.restHost.empty()) env.emplace("KAVLO_REST_API_HOST", e.restHost);
    if (e.trustTestCA) env.emplace("KAVLO_CA_FILE", pkiFile("ca.pem"));
    env = withFixtureHost(e.fixtures, std::move(env));
    env.merge(serviceSecrets());
    return env;
}

}  // namespace kavlo::test
