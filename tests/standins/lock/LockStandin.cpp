// A stand-in for the lock application: it reads the launch arguments of the lock application's
// contract, answers "refresh", checks and records "updateduration" and "updateblocker", and quits
// with the termination or dashboard notice. It records what it was started with and told, and
// misbehaves on demand. Started with a first argument that is no option, it reads the older lock
// program's positional form instead (user name, uid, length in seconds).
//
// Its settings come from the file named by KAVLO_LOCK_STANDIN_CONFIG, else from the file beside
// the executable with ".conf" appended to its name (the service starts it with an environment
// of its own choosing). One "key=value" a line:
//   record=PATH      lines are appended there (tab-separated fields)
//   constant=TEXT    the token constant when none is handed over on standard input
//   mode=MODE        normal, silent (never answers), wrongtoken (answers with a wrong token),
//                    exit (exits at once), linger (stays after its quit notice until signalled
//                    again)
//   trusted_uid=N    the service's uid (default 0)
//   bus=ADDRESS      when KAVLO_DBUS_ADDRESS is not set
// SIGTERM quits the way the lock application does (termination notice), SIGUSR1 closes the
// dashboard window (dashboard notice, then quits), SIGUSR2 quits through the close control (no
// notice).
//
// "kavlo-lock-standin --post NAME KEY=VALUE..." posts one notification on KAVLO_DBUS_ADDRESS and
// exits (with KAVLO_LOCK_STANDIN_LINGER set, on SIGTERM only); a VALUE "#N" is the integer N.
// Tests use it to forge replies from another process.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/KavloDigest.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/value/PropertyList.h"

extern char** environ;

namespace kavlo {
namespace {

struct Arguments {
    std::optional<std::string> username;
    std::optional<std::string> uid;
    std::optional<double> duration = -1;
    std::optional<std::string> dashboardToken;
    std::optional<std::string> kind;
};

// The lock application's own reading: an unknown argument ends it, a last option has no value.
// A first argument that is no option starts the older lock program's positional form: user
// name, uid text, length in seconds.
Arguments parseArguments(int argc, char** argv) {
    Arguments a;
    if (argc >= 2 && argv[1][0] != '-') {
        a.username = std::string(argv[1]);
        if (argc >= 3) a.uid = std::string(argv[2]);
        if (argc >= 4) {
            char* end = nullptr;
            errno = 0;
            const double d = std::strtod(argv[3], &end);
            a.duration = end && end != argv[3] && *end == '\0' && errno == 0 ? std::optional<double>(d) : std::nullopt;
        }
        return a;
    }
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option != "-u" && option != "-i" && option != "-d" && option != "-t" && option != "-k") break;
        if (++i >= argc) break;
        std::string value = argv[i];
        if (option == "-u") a.username = value;
        if (option == "-i") a.uid = value;
        if (option == "-t") a.dashboardToken = value;
        if (option == "-k") a.kind = value;
        if (option == "-d") {
            char* end = nullptr;
            errno = 0;
            double d = value.empty() || value[0] == ' ' ? 0 : std::strtod(value.c_str(), &end);
            a.duration = (!value.empty() && end && *end == '\0' && errno == 0 && value[0] != ' ')
                             ? std::optional<double>(d)
                             : std::nullopt;
        }
    }
    return a;
}

std::map<std::string, std::string> readSettings() {
    std::string path;
    if (const char* p = std::getenv("KAVLO_LOCK_STANDIN_CONFIG")) {
        path = p;
    } else {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) path = std::string(exe, static_cast<std::size_t>(n)) + ".conf";
    }
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

class Recorder {
public:
    explicit Recorder(const std::string& path) {
        if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    ~Recorder() {
        if (fd_ >= 0) ::close(fd_);
    }
    // One write per line, so lines of several processes never mix.
    void line(const std::vector<std::string>& fields) const {
        if (fd_ < 0) return;
        std::string text;
        for (std::size_t i = 0; i < fields.size(); ++i) text.append(i ? "\t" : "").append(fields[i]);
        text.append("\n");
        [[maybe_unused]] ssize_t n = ::write(fd_, text.data(), text.size());
    }

private:
    int fd_ = -1;
};

std::string token(const std::string& a, const std::string& constant, const std::string& b) {
    std::string text;
    text.append(a).append("_").append(constant).append("_").append(b);
    return MD5String(text).value_or("");
}

std::string busAddress(const std::map<std::string, std::string>& settings) {
    if (const char* a = std::getenv("KAVLO_DBUS_ADDRESS")) return a;
    auto it = settings.find("bus");
    return it == settings.end() ? std::string() : it->second;
}

int postOnce(int argc, char** argv) {
    if (argc < 3) return 2;
    Dictionary info;
    for (int i = 3; i < argc; ++i) {
        std::string pair = argv[i];
        auto eq = pair.find('=');
        if (eq == std::string::npos) return 2;
        std::string value = pair.substr(eq + 1);
        if (value.size() > 1 && value[0] == '#')
            info[pair.substr(0, eq)] = std::strtoll(value.c_str() + 1, nullptr, 10);
        else info[pair.substr(0, eq)] = value;
    }
    // Blocked before the center's thread starts.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    const char* bus = std::getenv("KAVLO_DBUS_ADDRESS");
    DistributedNotificationCenter::Options options;
    options.busAddress = bus ? bus : "";
    options.reconnectSeconds = 0;
    DistributedNotificationCenter center(options);
    if (!center.isConnected()) return 3;
    center.post(argv[2], {}, info);
    // A receiver asks the bus who sent it; a sender that has left by then is not known.
    if (std::getenv("KAVLO_LOCK_STANDIN_LINGER")) {
        int sig = 0;
        while (sigwait(&quit, &sig) != 0) {}
    }
    return 0;  // the center sends it before it goes
}

// What the service hands over on standard input at launch (end of file at once when nothing).
Dictionary readHandOver() {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; bytes.size() <= 16 * 1024 && (n = ::read(0, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    auto parsed = PropertyList::parseXML(bytes);
    const Dictionary* info = parsed ? parsed.value.asDictionary() : nullptr;
    return info ? *info : Dictionary{};
}

int runLock(int argc, char** argv) {
    auto settings = readSettings();
    Recorder record(settings["record"]);
    // The constant handed over on standard input, as the lock application takes it; the
    // configured one only when none came.
    const Dictionary handOver = readHandOver();
    auto handed = [&](const char* key) {
        auto it = handOver.find(key);
        return it != handOver.end() && it->second.asString() ? *it->second.asString() : std::string();
    };
    const std::string handedConstant = handed("TokenConstant");
    const std::string constant = handedConstant.empty() ? settings["constant"] : handedConstant;
    const std::string mode = settings.count("mode") ? settings["mode"] : "normal";
    const pid_t self = ::getpid();

    std::vector<std::string> started = {"started", "pid=" + std::to_string(self), "uid=" + std::to_string(::getuid())};
    record.line(started);
    record.line({"group", std::string("gid=") + std::to_string(::getgid())});
    std::vector<std::string> args = {"args"};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    record.line(args);
    for (char** e = environ; e && *e; ++e) record.line({"env", *e});
    auto serviceUid = handOver.find("ServiceUID");
    record.line({"handover", "constant=" + handedConstant, "hash=" + handed("UIHashPlaceholder"),
                 "service=" + (serviceUid != handOver.end() && serviceUid->second.isInteger()
                                   ? std::to_string(*serviceUid->second.asInteger())
                                   : std::string())});
    if (mode == "exit") {
        record.line({"exited"});
        return 0;
    }
    const Arguments parsed = parseArguments(argc, argv);
    record.line({"parsed", "user=" + parsed.username.value_or(""), "uid=" + parsed.uid.value_or(""),
                 "duration=" + (parsed.duration ? std::to_string(*parsed.duration) : std::string("?"))});

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t waitFor;
    sigemptyset(&waitFor);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&waitFor, sig);
    pthread_sigmask(SIG_BLOCK, &waitFor, nullptr);

    DistributedNotificationCenter::Options options;
    options.busAddress = busAddress(settings);
    options.trustedUid = static_cast<uid_t>(std::strtoul(settings["trusted_uid"].c_str(), nullptr, 10));
    options.reconnectSeconds = 0;
    auto center = std::make_shared<DistributedNotificationCenter>(options);
    auto queue = DispatchQueue::create("lockStandin");
    const std::string user = parsed.username.value_or("");

    auto observer = center->addObserver("com.kavlo.service.horaluxrequest", queue, [&](const Notification& note) {
        const Dictionary* info = note.userInfo.asDictionary();
        const Value* command = info ? note.userInfo.find("command") : nullptr;
        if (!command || !command->isString()) return;
        const std::string& what = *command->asString();
        if (what == "refresh") {
            if (mode == "silent" || user.empty()) {
                record.line({"refresh", "silent"});
                return;
            }
            std::string pidText = std::to_string(self);
            std::string sent = token(pidText, mode == "wrongtoken" ? constant + "x" : constant, user);
            center->post("com.kavlo.horaluxresponse", {},
                         dict({{"PID", static_cast<std::int64_t>(self)}, {"UserName", user}, {"Token", sent}}));
            record.line({"refresh", "answered"});
            return;
        }
        if (what != "updateduration" && what != "updateblocker") return;
        const Value* name = note.userInfo.find("username");
        const Value* duration = note.userInfo.find("newduration");
        const Value* sent = note.userInfo.find("token");
        const Value* type = note.userInfo.find("type");
        // A whole number as an integer; the older lock's length may carry a fraction.
        std::string durationText = "?";
        if (duration && duration->isInteger()) {
            durationText = std::to_string(*duration->asInteger());
        } else if (duration && duration->isReal()) {
            char text[64];
            auto end = std::to_chars(text, text + sizeof text, *duration->asNumber());
            durationText.assign(text, end.ptr);
        }
        bool accepted = name && name->isString() && !user.empty() && *name->asString() == user && sent &&
                        sent->isString() && *sent->asString() == token(user, constant, durationText);
        std::vector<std::string> fields = {what, "newduration=" + durationText};
        if (what == "updateblocker") {
            if (!type || !type->isString()) accepted = false;
            else fields.push_back("type=" + *type->asString());
        }
        fields.emplace_back(accepted ? "accepted" : "refused");
        record.line(fields);
    });
    record.line({"ready", center->isConnected() ? "bus" : "nobus"});

    int sig = 0;
    while (sigwait(&waitFor, &sig) != 0) {}
    center->removeObserver(observer);
    queue->sync([] {});
    if (!user.empty() && sig == SIGUSR1) {
        center->post("com.kavlo.screentimedashboarduidupdate", {}, dict({{"UID", parsed.uid.value_or("0")}}));
        record.line({"quit", "dashboard"});
    } else if (!user.empty() && sig != SIGUSR2) {
        center->post("com.kavlo.horaluxtermination", {},
                     dict({{"PID", std::int64_t{0}},
                           {"UserName", user},
                           {"Token", token("0", constant, user)},
                           {"OrigPID", static_cast<std::int64_t>(self)}}));
        record.line({"quit", "notice"});
    } else {
        record.line({"quit", "silent"});
    }
    if (mode == "linger") {
        // Says it quits, and stays: its notice is read while it still runs.
        record.line({"lingering"});
        while (sigwait(&waitFor, &sig) != 0) {}
    }
    center.reset();  // sends what was posted before it goes
    queue->shutdown();
    return 0;
}

}  // namespace
}  // namespace kavlo

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--post") return kavlo::postOnce(argc, argv);
    return kavlo::runLock(argc, argv);
}
