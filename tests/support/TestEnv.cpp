#include "tests/support/TestEnv.h"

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

TempRoot::TempRoot() {
    fs::path base = envPath("KAVLO_BINARY_DIR", fs::temp_directory_path()) / "test-roots";
    fs::create_directories(base);
    std::string templ = (base / "root-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempRoot::~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempRoot::under(const std::string& absolute) const {
    return path_ / fs::path(absolute).relative_path();
}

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

fs::path sourceDir() { return envPath("KAVLO_SOURCE_DIR", fs::current_path()); }

}  // namespace kavlo::test
