// Start-up of Kavlo-For-Mac: from exec to its first painted sign-in window on a private X display,
// against the smallest Qt window program started the same way in the same run (both through the
// test hook's "painted"). Each iteration starts both, alternating which goes first; the counters
// give each one's milliseconds and their ratio (the goal: at most 1.5). No service runs: the
// control port is closed, as when the service is down, which the window must not wait for. A
// second benchmark measures the GUI thread's longest stall while the service stalls.
//
//   build/release/bench/app_startup_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apps/common/tests/support/AppDriver.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using kavlo::apps::qttest::AppDriver;
using kavlo::apps::qttest::XvfbDisplay;
namespace fs = std::filesystem;

namespace {

fs::path binaryDir() {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return dir ? fs::path(dir) : fs::path(KAVLO_BENCH_BINARY_DIR);
}

// Milliseconds from exec to the first painted screen; negative when it never painted.
double startUp(const XvfbDisplay& display, const fs::path& program, const test::TempRoot& root) {
    const std::map<std::string, std::string> env{
        {"KAVLO_CONTROL_HOST", "127.0.0.1"},
        {"KAVLO_CONTROL_PORT", "9"},
        {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
        {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
        {"KAVLO_ROOT", root.path().string()},
    };
    AppDriver app;
    const auto start = std::chrono::steady_clock::now();
    if (!app.start(program.string(), display, env)) return -1;
    if (!test::eventually([&] { return app.command("painted") == "yes"; }, std::chrono::seconds(60))) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ControlAppStartUp(benchmark::State& state) {
    XvfbDisplay display;
    if (!display.start()) {
        state.SkipWithError(display.error().c_str());
        return;
    }
    test::TempRoot root;
    const fs::path control = binaryDir() / "apps" / "control" / "Kavlo-For-Mac";
    const fs::path minimal = binaryDir() / "bench" / "kavlo-minimal-qt-window";
    double controlTotal = 0, minimalTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        const bool controlFirst = runs % 2 == 0;
        const double a = controlFirst ? startUp(display, control, root) : startUp(display, minimal, root);
        const double b = controlFirst ? startUp(display, minimal, root) : startUp(display, control, root);
        const double c = controlFirst ? a : b;
        const double m = controlFirst ? b : a;
        if (c < 0 || m < 0) {
            state.SkipWithError("a program never painted its window");
            return;
        }
        controlTotal += c;
        minimalTotal += m;
        ++runs;
    }
    state.counters["control_ms"] = controlTotal / runs;
    state.counters["minimal_ms"] = minimalTotal / runs;
    state.counters["ratio"] = controlTotal / minimalTotal;
}
BENCHMARK(BM_ControlAppStartUp)->Iterations(10)->Unit(benchmark::kMillisecond);

// A stalled service (it takes connections and never answers, as one stopped with SIGSTOP): the
// parent keeps typing, signing in, opening the reset form and going back. The counter is the
// longest the GUI thread went without serving its events meanwhile ("stall" of the test hook).
void BM_ControlAppWithAStalledService(benchmark::State& state) {
    XvfbDisplay display;
    if (!display.start()) {
        state.SkipWithError(display.error().c_str());
        return;
    }
    test::TempRoot root;
    // Accepts and reads, never writes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 64);
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const std::map<std::string, std::string> env{
        {"KAVLO_CONTROL_HOST", "127.0.0.1"},
        {"KAVLO_CONTROL_PORT", std::to_string(ntohs(a.sin_port))},
        {"KAVLO_UI_HASH_PLACEHOLDER", "HASH123456"},
        {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
        {"KAVLO_ROOT", root.path().string()},
    };
    AppDriver app;
    if (!app.start((binaryDir() / "apps" / "control" / "Kavlo-For-Mac").string(), display, env) ||
        !test::eventually([&] { return app.command("painted") == "yes"; })) {
        state.SkipWithError("the application did not come up");
        ::close(listener);
        return;
    }
    app.command("stall");
    double longest = 0;
    for (auto _ : state) {
        app.command("type emailTextField parent@example.com");
        app.command("type passwordTextField secret");
        app.command("click loginButtonProperty");
        app.command("click forgotPasswordButton");
        app.command("type forgotPasswordEmailTextField parent@example.com");
        app.command("click sendLinkButtonProperty");
        app.command("click backButton");
        longest = std::max(longest, std::atof(app.command("stall").c_str()));
    }
    state.counters["longest_gui_stall_ms"] = longest;
    ::close(listener);
}
BENCHMARK(BM_ControlAppWithAStalledService)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
