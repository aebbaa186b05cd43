// A notifier's cost while nothing changes (KavloNotifier, or with "sorvel" the older edition's
// KavloSorvelNotifier), against a minimal Qt tray program in the same run:
// resident memory and wake-ups (context switches of all its threads) per minute, both programs
// under one private X display with a StatusNotifierWatcher and a notification server on a
// private session bus, the notifier polling a scripted control port that always gives the same
// status. Both items are registered and left to settle before the measuring window.
//
//   build/rel/bench/notifier_idle_bench [sorvel]   (KAVLO_BENCH_SECONDS: the window, default 60)

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "apps/common/tests/support/AppDriver.h"
#include "client/tests/UITestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OwnBus.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

fs::path built(const std::string& path) {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return fs::path(dir ? dir : ".") / path;
}

long statusField(const fs::path& file, const std::string& field) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

long rssKiB(pid_t pid) { return statusField(fs::path("/proc") / std::to_string(pid) / "status", "VmRSS"); }

long contextSwitches(pid_t pid) {
    long total = 0;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        total += statusField(task.path() / "status", "voluntary_ctxt_switches");
        total += statusField(task.path() / "status", "nonvoluntary_ctxt_switches");
    }
    return total;
}

// Context switches of each thread, by thread name and id.
std::map<std::string, long> perThread(pid_t pid) {
    std::map<std::string, long> out;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[name + "/" + task.path().filename().string()] =
            statusField(task.path() / "status", "voluntary_ctxt_switches") +
            statusField(task.path() / "status", "nonvoluntary_ctxt_switches");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono;
    const bool sorvel = argc > 1 && std::string(argv[1]) == "sorvel";
    const char* const name = sorvel ? "KavloSorvelNotifier" : "KavloNotifier";
    const char* const path = sorvel ? "apps/notifier-sorvel/KavloSorvelNotifier" : "apps/notifier/KavloNotifier";
    const char* secondsText = std::getenv("KAVLO_BENCH_SECONDS");
    const int window = secondsText ? std::max(5, std::atoi(secondsText)) : 60;

    apps::qttest::XvfbDisplay display;
    if (!display.start()) {
        std::fprintf(stderr, "%s\n", display.error().c_str());
        return 1;
    }
    test::OwnBus bus;
    if (bus.address().empty()) {
        std::fprintf(stderr, "no D-Bus daemon\n");
        return 1;
    }
    const Dictionary status{
        {"filter", Value(dict({{"filtering", "1"},
                               {"profile", "Sam"},
                               {"kavlodriverstatus", 0},
                               {"hotspot", "0"},
                               {"parentmodeenabled", "0"}}))},
        {"sync", Value(dict({{"code", "0"}, {"synctime", "700000000.0"}}))},
        {"update", Value(dict({{"currentPackageVersion", "3.1"}, {"updateAvailable", "0"}, {"lastChecked", "7.0"}}))},
        {"settings", Value(dict({{"notifierEnabled", "1"}}))}};
    ui::test::ScriptedControlServer server(
        [&](const ui::test::ScriptedRequest& r) -> ui::test::ScriptedControlServer::Answer {
            if (r.command == "initialize") return {ui::test::initializeReply()};
            if (r.command == "status") return {ui::test::okReply(status)};
            return {ui::test::okReply({})};
        });

    test::ChildProcess standIn;
    test::ChildOptions standInOptions;
    standInOptions.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    if (!standIn.start({built("apps/notifier/notifier_bus_standin").string(), "--watcher", "--notifications"},
                       standInOptions) ||
        !standIn.waitForOutput("ready\n")) {
        std::fprintf(stderr, "the bus stand-in did not start\n");
        return 1;
    }
    test::TempRoot root;
    test::ChildOptions appOptions;
    appOptions.env = {{"DISPLAY", display.display()},
                      {"QT_QPA_PLATFORM", "xcb"},
                      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                      {"XDG_RUNTIME_DIR", root.path().string()},
                      {"KAVLO_CONTROL_HOST", "127.0.0.1"},
                      {"KAVLO_CONTROL_PORT", std::to_string(server.port())},
                      {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
                      {"KAVLO_DBUS_ADDRESS", bus.address()},
                      {"KAVLO_APPS_ENV", (root.path() / "apps.env").string()},
                      {"XDG_STATE_HOME", (root.path() / "state").string()}};
    test::ChildProcess notifier;
    test::ChildProcess minimal;
    if (!notifier.start({built(path).string()}, appOptions) ||
        !minimal.start({built("bench/minimal_tray").string()}, appOptions)) {
        std::fprintf(stderr, "a program did not start\n");
        return 1;
    }
    // Both items registered with the watcher.
    for (int i = 0; i < 300; ++i) {
        const std::string out = standIn.outputSoFar();
        std::size_t n = 0;
        for (std::size_t at = out.find("registered "); at != std::string::npos; at = out.find("registered ", at + 1))
            ++n;
        if (n >= 2) break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    std::this_thread::sleep_for(seconds(10));

    const auto threadsBefore = perThread(notifier.pid());
    const long notifierBefore = contextSwitches(notifier.pid());
    const long minimalBefore = contextSwitches(minimal.pid());
    std::this_thread::sleep_for(seconds(window));
    const double perMinute = 60.0 / window;
    std::printf("window %d s\n", window);
    std::printf("%-20s %10s %16s\n", "program", "RSS MiB", "wake-ups/min");
    std::printf("%-20s %10.1f %16.1f\n", name, rssKiB(notifier.pid()) / 1024.0,
                (contextSwitches(notifier.pid()) - notifierBefore) * perMinute);
    std::printf("%-20s %10.1f %16.1f\n", "minimal_tray", rssKiB(minimal.pid()) / 1024.0,
                (contextSwitches(minimal.pid()) - minimalBefore) * perMinute);
    std::printf("status polls answered: %zu\n", server.requests().size());
    std::printf("%s's threads (wake-ups in the window):\n", name);
    for (const auto& [thread, count] : perThread(notifier.pid())) {
        auto before = threadsBefore.find(thread);
        std::printf("  %-28s %8ld\n", thread.c_str(), count - (before == threadsBefore.end() ? 0 : before->second));
    }
    notifier.sendSignal(SIGTERM);
    minimal.sendSignal(SIGTERM);
    notifier.wait(seconds(10));
    minimal.wait(seconds(10));
    return 0;
}
