#include "tests/support/OwnBus.h"

#include <stdlib.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

namespace {

std::string fixtureScript() { return (sourceDir() / "tests/support/dbus-fixture.sh").string(); }

}  // namespace

OwnBus::OwnBus() {
    char pattern[] = "/tmp/kavlo-ownbus.XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = std::filesystem::path(pattern) / "bus";
    if (!ChildProcess::run({fixtureScript(), "start", dir_.string()}).succeeded()) return;
    std::string a = readFile(dir_ / "address");
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    address_ = a;
}

OwnBus::~OwnBus() {
    if (dir_.empty()) return;
    ChildProcess::run({fixtureScript(), "stop", dir_.string()});
    std::error_code ignored;
    std::filesystem::remove_all(dir_.parent_path(), ignored);
}

}  // namespace kavlo::test
