#include "platform/session/LoginSessions.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"
#include "platform/notify/BusConnection.h"

namespace kavlo {

namespace {

constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

Error unavailable(const std::string& what) {
    return Error::make(kLoginSessionsErrorDomain, LoginSessions::kUnavailable, what);
}

Error noAnswer(const std::string& what) {
    return Error::make(kLoginSessionsErrorDomain, LoginSessions::kNoAnswer, what);
}

sd_bus* openBus(const std::string& address, int* result) {
    sd_bus* b = nullptr;
    *result = openBusConnection(address, kCallTimeoutUsec, &b);
    return *result < 0 ? nullptr : b;
}

std::optional<std::string> nameOwner(sd_bus* bus, const std::string& service) {
    sd_bus_error error{nullptr, nullptr, 0};
    sd_bus_message* reply = nullptr;
    std::optional<std::string> owner;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           &error, &reply, "s", service.c_str()) >= 0) {
        const char* text = nullptr;
        if (sd_bus_message_read(reply, "s", &text) >= 0 && text) owner = text;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owner;
}

// Reads the first line of a small file; empty when it cannot be read.
std::string firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<uid_t> effectiveUid(const std::filesystem::path& processDir) {
    std::ifstream in(processDir / "status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) return static_cast<uid_t>(effective);
        return std::nullopt;
    }
    return std::nullopt;
}

bool inSessionScope(const std::filesystem::path& processDir, const std::string& sessionId) {
    std::ifstream in(processDir / "cgroup");
    const std::string scope = "/session-" + sessionId + ".scope";
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find(scope);
        if (at == std::string::npos) continue;
        const auto after = at + scope.size();
        if (after == line.size() || line[after] == '/') return true;
    }
    return false;
}

class LogindSessions : public LoginSessions, public std::enable_shared_from_this<LogindSessions> {
public:
    explicit LogindSessions(LoginSessionsOptions options) : options_(std::move(options)) {}
    ~LogindSessions() override {
        stop();
        MutexLock lock(queryMutex_);
        if (queryBus_) sd_bus_flush_close_unref(queryBus_);
    }

    OptError start(ExecutorPtr executor, LoginSessionHandlers handlers) override {
        if (thread_.joinable()) return std::nullopt;
        if (!isBusName(options_.service)) return unavailable(log::cat("not a bus name: ", options_.service));
        int r = 0;
        sd_bus* bus = openBus(options_.busAddress, &r);
        if (!bus) return unavailable("no bus: " + errnoText(r));
        const char* service = options_.service.c_str();
        r = sd_bus_match_signal(bus, nullptr, service, kManagerPath, kManagerInterface, "PrepareForSleep",
                                &LogindSessions::onSignal, this);
        if (r >= 0)
            r = sd_bus_match_signal(bus, nullptr, service, nullptr, kSessionInterface, "Lock",
                                    &LogindSessions::onSignal, this);
        if (r >= 0)
            r = sd_bus_match_signal(bus, nullptr, service, nullptr, kSessionInterface, "Unlock",
                                    &LogindSessions::onSignal, this);
        if (r >= 0)
            r = sd_bus_match_signal(bus, nullptr, service, nullptr, kPropertiesInterface, "PropertiesChanged",
                                    &LogindSessions::onSignal, this);
        // logind coming, going or restarting (the name is checked to be a plain bus name above,
        // so it cannot change the rule).
        const std::string ownerRule = std::string("type='signal',sender='") + kBusService + "',path='" + kBusPath +
                                      "',interface='" + kBusService + "',member='NameOwnerChanged',arg0='" +
                                      options_.service + "'";
        if (r >= 0) r = sd_bus_add_match(bus, nullptr, ownerRule.c_str(), &LogindSessions::onOwnerChanged, this);
        if (r < 0) {
            sd_bus_flush_close_unref(bus);
            return unavailable("cannot watch logind: " + errnoText(r));
        }
        watchBus_ = bus;
        executor_ = std::move(executor);
        handlers_ = std::move(handlers);
        eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

    void stop() override {
        if (!thread_.joinable()) return;
        stopping_ = true;
        if (eventFd_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
        }
        thread_.join();
        sd_bus_flush_close_unref(watchBus_);
        watchBus_ = nullptr;
        if (eventFd_ >= 0) ::close(eventFd_);
        eventFd_ = -1;
    }

    std::optional<LoginSessionInfo> activeSession(OptError* error) override {
        MutexLock lock(queryMutex_);
        // A connection the bus closed (the daemon restarted) is made anew.
        if (queryBus_ && sd_bus_is_open(queryBus_) <= 0) {
            sd_bus_flush_close_unref(queryBus_);
            queryBus_ = nullptr;
        }
        if (!queryBus_) {
            int r = 0;
            queryBus_ = openBus(options_.busAddress, &r);
            if (!queryBus_) {
                if (error) *error = unavailable("no bus: " + errnoText(r));
                return std::nullopt;
            }
        }
        return activeSessionOn(queryBus_, error);
    }

    std::optional<bool> hasProcessOfUserInActiveSession(uid_t uid) override {
        OptError error;
        const auto session = activeSession(&error);
        if (error) return std::nullopt;
        if (!session) return false;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(options_.procRoot, ec)) {
            const std::string name = entry.path().filename().string();
            pid_t pid = 0;
            auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (parsed != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
            if (effectiveUid(entry.path()) != std::optional<uid_t>(uid)) continue;
            if (pid == session->leader || inSessionScope(entry.path(), session->id)) return true;
        }
        return false;
    }

private:
    // The seat's active session through `bus`; the caller holds what guards the bus. Every answer
    // must come from one trusted owner of logind's name.
    std::optional<LoginSessionInfo> activeSessionOn(sd_bus* bus, OptError* error) {
        const std::string seatPath = std::string(kManagerPath) + "/seat/" + busPathPart(options_.seat);
        sd_bus_error busError{nullptr, nullptr, 0};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_get_property(bus, options_.service.c_str(), seatPath.c_str(), kSeatInterface, "ActiveSession",
                                    &busError, &reply, "(so)");
        std::optional<LoginSessionInfo> info;
        std::string answerer;
        if (r < 0) {
            // Only a name without an owner means logind is not there; a late answer does not.
            const bool absent = sd_bus_error_has_name(&busError, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                                sd_bus_error_has_name(&busError, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
            const std::string what = std::string("logind: ") + (busError.message ? busError.message : errnoText(r));
            if (error) *error = absent ? unavailable(what) : noAnswer(what);
        } else if (const char* sender = sd_bus_message_get_sender(reply); !sender || !trustedSender(bus, sender)) {
            if (error) *error = unavailable("logind's name is held by a connection that is not logind");
        } else {
            answerer = sender;
            const char* id = nullptr;
            const char* path = nullptr;
            if (sd_bus_message_read(reply, "(so)", &id, &path) >= 0 && id && path && *id &&
                std::strcmp(path, "/") != 0) {
                info.emplace();
                info->id = id;
                info->path = path;
            }
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&busError);
        if (!info) return std::nullopt;
        if (!readSession(bus, answerer, *info)) {
            if (error) *error = noAnswer(log::cat("logind did not describe session ", info->id));
            return std::nullopt;
        }
        return info;
    }

    // The session's properties in one call; false when they cannot be read or another
    // connection answered.
    bool readSession(sd_bus* bus, const std::string& answerer, LoginSessionInfo& info) {
        sd_bus_error busError{nullptr, nullptr, 0};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, options_.service.c_str(), info.path.c_str(), kPropertiesInterface, "GetAll",
                                   &busError, &reply, "s", kSessionInterface);
        sd_bus_error_free(&busError);
        const char* sender = r >= 0 ? sd_bus_message_get_sender(reply) : nullptr;
        bool ok = sender && answerer == sender && sd_bus_message_enter_container(reply, 'a', "{sv}") >= 0;
        while (ok) {
            r = sd_bus_message_enter_container(reply, 'e', "sv");
            if (r <= 0) {
                ok = r == 0;
                break;
            }
            const char* key = nullptr;
            ok = sd_bus_message_read(reply, "s", &key) >= 0 && key && readProperty(reply, key, info) &&
                 sd_bus_message_exit_container(reply) >= 0;
        }
        sd_bus_message_unref(reply);
        return ok;
    }

    // One property of the session into `info`, or skipped (unknown, or of another type than
    // logind's own). False only when the message cannot be read on.
    static bool readProperty(sd_bus_message* m, const char* key, LoginSessionInfo& info) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || !contents) return false;
        const std::string_view signature = contents;
        std::string* text = nullptr;
        if (std::strcmp(key, "Name") == 0) text = &info.name;
        else if (std::strcmp(key, "Class") == 0) text = &info.sessionClass;
        else if (std::strcmp(key, "Type") == 0) text = &info.type;
        else if (std::strcmp(key, "State") == 0) text = &info.state;
        if (text && signature == "s") {
            const char* value = nullptr;
            if (sd_bus_message_read(m, "v", "s", &value) < 0) return false;
            *text = value ? value : "";
            return true;
        }
        if (std::strcmp(key, "Leader") == 0 && signature == "u") {
            std::uint32_t leader = 0;
            if (sd_bus_message_read(m, "v", "u", &leader) < 0) return false;
            info.leader = leader <= static_cast<std::uint32_t>(INT32_MAX) ? static_cast<pid_t>(leader) : 0;
            return true;
        }
        if (std::strcmp(key, "LockedHint") == 0 && signature == "b") {
            int locked = 0;
            if (sd_bus_message_read(m, "v", "b", &locked) < 0) return false;
            info.lockedHint = locked != 0;
            return true;
        }
        if (std::strcmp(key, "User") == 0 && signature == "(uo)") {
            std::uint32_t uid = 0;
            const char* userPath = nullptr;
            if (sd_bus_message_read(m, "v", "(uo)", &uid, &userPath) < 0) return false;
            info.uid = uid;
            return true;
        }
        return sd_bus_message_skip(m, "v") >= 0;
    }

    // Whether `sender` owns logind's name (the daemon routed our call to it, or it sent a signal
    // while owning the name) with the trusted uid. Unique names are never reused on a bus, so
    // the last one found trusted is remembered.
    bool trustedSender(sd_bus* bus, const std::string& sender) {
        {
            MutexLock lock(trustMutex_);
            if (sender == trustedOwner_) return true;
        }
        sd_bus_creds* creds = nullptr;
        uid_t uid = 0;
        int r = sd_bus_get_name_creds(bus, sender.c_str(), SD_BUS_CREDS_EUID, &creds);
        if (r >= 0) r = sd_bus_creds_get_euid(creds, &uid);
        sd_bus_creds_unref(creds);
        if (r < 0 || uid != options_.trustedUid) {
            log::warn("LoginSessions: ", options_.service, " is held by ", sender,
                      r < 0 ? std::string(" of unknown uid") : log::cat(" of uid ", uid),
                      ", not by logind; its word does not count");
            return false;
        }
        MutexLock lock(trustMutex_);
        trustedOwner_ = sender;
        return true;
    }

    static bool isBusName(const std::string& name) {
        if (name.empty() || name.size() > 255 || name.front() == '.') return false;
        for (char c : name) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                               c == '_' || c == '-';
            if (!plain) return false;
        }
        return name.find('.') != std::string::npos;
    }

    static std::string busPathPart(const std::string& text) {
        char* escaped = nullptr;
        std::string out;
        if (sd_bus_path_encode("/", text.c_str(), &escaped) >= 0 && escaped) out = escaped + 1;
        std::free(escaped);
        return out;
    }

    void run() {
        while (!stopping_.load()) {
            for (;;) {
                const int r = sd_bus_process(watchBus_, nullptr);
                if (r < 0) {
                    log::warn("LoginSessions: lost the bus (", errnoText(r), "); session events stop");
                    return;
                }
                if (r == 0) break;
            }
            pollfd fds[2] = {{eventFd_, POLLIN, 0}, {sd_bus_get_fd(watchBus_), POLLIN, 0}};
            const int events = sd_bus_get_events(watchBus_);
            if (fds[1].fd < 0 || events < 0) return;
            fds[1].events = static_cast<short>(events);
            const int timeoutMs = eventFd_ < 0 ? 100 : -1;
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
        }
    }

    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<LogindSessions*>(userdata)->received(m);
        return 0;
    }

    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<LogindSessions*>(userdata)->ownerChanged(m);
        return 0;
    }

    // Only the bus daemon itself tells who owns a name.
    void ownerChanged(sd_bus_message* m) {
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender || std::strcmp(sender, kBusService) != 0) return;
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name || options_.service != name) return;
        log::info("LoginSessions: ", options_.service, after && *after ? " is on the bus" : " left the bus");
        post([](const LoginSessionHandlers& h) {
            if (h.activeSessionChanged) h.activeSessionChanged();
        });
    }

    void received(sd_bus_message* m) {
        // Only logind itself speaks for the sessions.
        const char* sender = sd_bus_message_get_sender(m);
        const auto owner = nameOwner(watchBus_, options_.service);
        if (!sender || !owner || *owner != sender || !trustedSender(watchBus_, sender)) return;
        const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
        const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
        if (member == "PrepareForSleep") {
            int starting = 0;
            if (sd_bus_message_read(m, "b", &starting) < 0) return;
            post([starting](const LoginSessionHandlers& h) {
                if (h.prepareForSleep) h.prepareForSleep(starting != 0);
            });
            return;
        }
        if (member == "Lock" || member == "Unlock") {
            if (!isActiveSessionPath(path)) return;
            const bool locked = member == "Lock";
            post([locked](const LoginSessionHandlers& h) {
                if (h.lockChanged) h.lockChanged(locked);
            });
            return;
        }
        if (member != "PropertiesChanged") return;
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) < 0 || !interface) return;
        const std::string changedInterface = interface;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
        bool activeChanged = false;
        std::optional<bool> lockedHint;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0 || !key) return;
            if (changedInterface == kSessionInterface && std::strcmp(key, "LockedHint") == 0) {
                int value = 0;
                if (sd_bus_message_read(m, "v", "b", &value) < 0) return;
                lockedHint = value != 0;
            } else {
                if (changedInterface == kSeatInterface && std::strcmp(key, "ActiveSession") == 0) activeChanged = true;
                if (sd_bus_message_skip(m, "v") < 0) return;
            }
            if (sd_bus_message_exit_container(m) < 0) return;
        }
        if (activeChanged) {
            post([](const LoginSessionHandlers& h) {
                if (h.activeSessionChanged) h.activeSessionChanged();
            });
        }
        if (lockedHint && isActiveSessionPath(path)) {
            const bool locked = *lockedHint;
            post([locked](const LoginSessionHandlers& h) {
                if (h.lockChanged) h.lockChanged(locked);
            });
        }
    }

    bool isActiveSessionPath(const std::string& path) {
        const auto session = activeSessionOn(watchBus_, nullptr);
        return session && session->path == path;
    }

    void post(std::function<void(const LoginSessionHandlers&)> call) {
        if (!executor_) return;
        std::weak_ptr<LogindSessions> weak = weak_from_this();
        executor_->post([weak, call = std::move(call)] {
            auto self = weak.lock();
            if (self && !self->stopping_.load()) call(self->handlers_);
        });
    }

    const LoginSessionsOptions options_;
    Mutex queryMutex_;
    sd_bus* queryBus_ GUARDED_BY(queryMutex_) = nullptr;
    // Owned by the watch thread between start and stop.
    sd_bus* watchBus_ = nullptr;
    ExecutorPtr executor_;
    LoginSessionHandlers handlers_;
    int eventFd_ = -1;
    std::atomic<bool> stopping_{false};
    // Taken by the watch thread and by queries alike.
    Mutex trustMutex_;
    std::string trustedOwner_ GUARDED_BY(trustMutex_);
    std::thread thread_;
};

}  // namespace

std::shared_ptr<LoginSessions> LoginSessions::create(LoginSessionsOptions options) {
    return std::make_shared<LogindSessions>(std::move(options));
}

std::optional<bool> DisplayPower::displayOff() const {
    std::error_code ec;
    bool anyConnected = false;
    bool anyOn = false;
    for (const auto& entry : std::filesystem::directory_iterator(drmRoot_, ec)) {
        const auto dpms = entry.path() / "dpms";
        if (!std::filesystem::exists(dpms, ec)) continue;
        const auto status = entry.path() / "status";
        if (std::filesystem::exists(status, ec) && firstLine(status) != "connected") continue;
        anyConnected = true;
        if (firstLine(dpms) == "On") anyOn = true;
    }
    if (!anyConnected) return std::nullopt;
    return !anyOn;
}

}  // namespace kavlo
