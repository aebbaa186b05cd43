// Horalux, the screen-time lock: from its launch (argv and the hand-over on standard input, as the
// service starts it) to a lock window covering every screen of a private two-screen X display,
// against the plainest full-screen Qt window started the same way in the same run (until it
// covers its one screen); both seen from outside, as another X client sees them. Each iteration
// starts both, alternating which goes first. A second benchmark gives the lock's resident memory
// once shown, and with the dashboard open (the web engine's own processes counted apart).
//
//   build/release/bench/lock_startup_bench

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/lock/core/LockMessages.h"
#include "apps/lock/tests/support/X11Checks.h"
#include "platform/value/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

fs::path built(const std::string& path) {
    const char* dir = std::getenv("KAVLO_BINARY_DIR");
    return fs::path(dir ? dir : KAVLO_BENCH_BINARY_DIR) / path;
}

struct Screen {
    int width, height;
};
const std::vector<Screen> kScreens = {{1280, 800}, {1024, 768}};

class Display {
public:
    bool start() {
        std::vector<std::string> argv{"Xvfb", "-displayfd", "1"};
        for (std::size_t i = 0; i < kScreens.size(); ++i) {
            argv.insert(argv.end(),
                        {"-screen", std::to_string(i),
                         std::to_string(kScreens[i].width) + "x" + std::to_string(kScreens[i].height) + "x24"});
        }
        argv.insert(argv.end(), {"-nolisten", "tcp", "-noreset"});
        if (!xvfb_.start(argv) || !xvfb_.waitForOutput("\n", std::chrono::seconds(30))) return false;
        const std::string out = xvfb_.outputSoFar();
        name_ = ":" + out.substr(0, out.find('\n'));
        return true;
    }
    const std::string& name() const { return name_; }

private:
    test::ChildProcess xvfb_;
    std::string name_;
};

// Whether a window of `wmClass` covers screen `s` whole.
bool covers(lock::test::X11Client& x, int s, const std::string& wmClass) {
    for (const auto& t : x.viewableTopLevels()) {
        if (t.wmClass.find(wmClass) != std::string::npos &&
            t.geometry == lock::test::Rect{0, 0, kScreens[s].width, kScreens[s].height})
            return true;
    }
    return false;
}

std::unique_ptr<test::ChildProcess> launch(const Display& display, const fs::path& program,
                                           std::vector<std::string> arguments, const test::TempRoot& root,
                                           std::map<std::string, std::string> extra = {}) {
    test::ChildOptions options;
    options.env = {{"DISPLAY", display.name()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"XDG_RUNTIME_DIR", root.path().string()},
                   {"KAVLO_DBUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
                   {"KAVLO_ROOT", root.path().string()},
                   {"ASAN_OPTIONS", "detect_leaks=0:new_delete_type_mismatch=0"}};
    for (auto& [k, v] : extra) options.env[k] = v;
    options.input = PropertyList::toXML(Value(dict({{lock::kHandOverTokenConstant, "K9lockCST"},
                                                    {lock::kHandOverUIHashPlaceholder, "HASH123456"},
                                                    {lock::kHandOverServiceUID, std::int64_t{::geteuid()}}})));
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = std::make_unique<test::ChildProcess>();
    if (!child->start(argv, options)) return nullptr;
    return child;
}

void stop(test::ChildProcess& child) {
    child.sendSignal(SIGKILL);
    child.wait(std::chrono::seconds(20));
}

// Milliseconds from the launch until every one of `screens` shows a covering window of the
// program's; negative when that never happens.
double coverTime(const Display& display, const fs::path& program, const std::string& wmClass, int screens,
                 const test::TempRoot& root) {
    std::vector<std::unique_ptr<lock::test::X11Client>> clients;
    for (int s = 0; s < screens; ++s)
        clients.push_back(std::make_unique<lock::test::X11Client>(display.name() + "." + std::to_string(s)));
    const auto start = SteadyClock::now();
    auto child = launch(display, program, {"-u", "anna", "-i", "1000", "-d", "1290", "-k", "daytime"}, root);
    if (!child) return -1;
    const bool shown = test::eventually(
        [&] {
            for (int s = 0; s < screens; ++s)
                if (!covers(*clients[s], s, wmClass)) return false;
            return true;
        },
        std::chrono::seconds(60));
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    stop(*child);
    return shown ? ms : -1;
}

void BM_LockCoversEveryScreen(benchmark::State& state) {
    Display display;
    if (!display.start()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    test::TempRoot root;
    const fs::path lock = built("apps/lock/Horalux");
    const fs::path plain = built("bench/kavlo-minimal-fullscreen-window");
    double lockTotal = 0, plainTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        const bool lockFirst = runs % 2 == 0;
        double l = 0, p = 0;
        if (lockFirst) {
            l = coverTime(display, lock, "Horalux", static_cast<int>(kScreens.size()), root);
            p = coverTime(display, plain, "minimal-fullscreen", 1, root);
        } else {
            p = coverTime(display, plain, "minimal-fullscreen", 1, root);
            l = coverTime(display, lock, "Horalux", static_cast<int>(kScreens.size()), root);
        }
        if (l < 0 || p < 0) {
            state.SkipWithError("a program never covered its screens");
            return;
        }
        lockTotal += l;
        plainTotal += p;
        ++runs;
    }
    state.counters["lock_ms"] = lockTotal / runs;
    state.counters["plain_window_ms"] = plainTotal / runs;
    state.counters["ratio"] = lockTotal / plainTotal;
}
BENCHMARK(BM_LockCoversEveryScreen)->Iterations(10)->Unit(benchmark::kMillisecond);

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The resident memory of every descendant of `pid` (the web engine's processes).
long descendantsRssKiB(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            parent[static_cast<pid_t>(std::stol(name))] = ppid;
    }
    long total = 0;
    for (const auto& [child, p] : parent) {
        for (pid_t up = p; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == pid) {
                total += rssKiB(child);
                break;
            }
        }
    }
    return total;
}

// Its resident memory settles within a few seconds of showing: the highest of three samples, a
// second apart, once it covers its screens.
long settledRss(pid_t pid) {
    long most = 0;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        most = std::max(most, rssKiB(pid));
    }
    return most;
}

void BM_LockResidentMemory(benchmark::State& state) {
    Display display;
    if (!display.start()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    test::TempRoot root;
    // The dashboard: a page of a plain local web server.
    const fs::path site = root.path() / "site";
    fs::create_directories(site / "child-app/dashboard");
    std::ofstream(site / "child-app/dashboard/tok.html")
        << "<html><body><h1>Anna's dashboard</h1><p>Screen time today: 2 h</p></body></html>";
    test::ChildProcess web;
    if (!web.start(
            {"sh", "-c", "exec python3 -u -m http.server 0 --bind 127.0.0.1 --directory \"$0\" 2>&1", site.string()}) ||
        !web.waitForOutput(") ...", std::chrono::seconds(30))) {
        state.SkipWithError("no web server (python3)");
        return;
    }
    const std::string said = web.outputSoFar();
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(said.substr(said.find(" port ") + 6)));
    std::map<std::string, std::string> engine{{"KAVLO_DASHBOARD_URL", base}};
    if (::geteuid() == 0) {
        engine["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        engine["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu --disable-dev-shm-usage";
    }
    double locked = 0, dashboard = 0, engineProcesses = 0;
    int runs = 0;
    for (auto _ : state) {
        lock::test::X11Client x(display.name() + ".0");
        auto lock = launch(display, built("apps/lock/Horalux"), {"-u", "anna", "-i", "1000", "-d", "1290"}, root);
        if (!lock || !test::eventually([&] { return covers(x, 0, "Horalux"); })) {
            state.SkipWithError("the lock did not show");
            return;
        }
        locked += static_cast<double>(settledRss(lock->pid()));
        stop(*lock);

        // The dashboard launch: open at once from its token.
        auto open =
            launch(display, built("apps/lock/Horalux"), {"-u", "anna", "-i", "1000", "-t", "tok.html"}, root, engine);
        const auto asked = [&] {
            return web.outputSoFar().find("\"GET /child-app/dashboard/tok.html", said.size()) != std::string::npos;
        };
        if (!open || !test::eventually(asked, std::chrono::seconds(60))) {
            state.SkipWithError("the dashboard did not load");
            return;
        }
        dashboard += static_cast<double>(settledRss(open->pid()));
        engineProcesses += static_cast<double>(descendantsRssKiB(open->pid()));
        stop(*open);
        ++runs;
    }
    state.counters["locked_MiB"] = locked / runs / 1024;
    state.counters["dashboard_MiB"] = dashboard / runs / 1024;
    state.counters["dashboard_engine_processes_MiB"] = engineProcesses / runs / 1024;
}
BENCHMARK(BM_LockResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
