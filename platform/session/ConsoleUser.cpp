#include "platform/session/ConsoleUser.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

// sd-login hands out malloc'd strings.
struct FreeString {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeString>;

std::optional<std::string> nameFromFile(const std::string& path, uid_t uid) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return std::nullopt;
    std::optional<std::string> found;
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    while (fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &result) == 0 && result) {
        if (result->pw_uid == uid) {
            found = result->pw_name;
            break;
        }
    }
    std::fclose(file);
    return found;
}

std::optional<std::string> nameFromDatabase(uid_t uid) {
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    for (;;) {
        int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result) return std::nullopt;
        return std::string(result->pw_name);
    }
}

// A greeter's or lock screen's session is nobody at the screen.
bool isGreeterClass(std::string_view sessionClass) {
    return sessionClass == "greeter" || sessionClass == "lock-screen";
}

// A user name as logind gives it: printable, no separators, not overlong.
bool plausibleName(const std::string& name) {
    if (name.empty() || name.size() > 256) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != ':' && c != '/';
    });
}

// The console user of a session of `uid`, or none for a display manager's account.
std::optional<ConsoleUserInfo> person(const ConsoleUserOptions& options, uid_t uid, const std::string& logindName) {
    std::optional<std::string> name;
    if (!options.passwdFile.empty()) name = nameFromFile(options.passwdFile, uid);
    if (!name && plausibleName(logindName)) name = logindName;
    if (!name) name = nameFromDatabase(uid);
    // A uid without an account name still is somebody; its number keeps changes visible.
    if (!name) name = std::to_string(uid);
    const auto& greeters = options.greeterUsers;
    if (std::find(greeters.begin(), greeters.end(), *name) != greeters.end()) return std::nullopt;
    return ConsoleUserInfo{*name, uid};
}

class SdConsoleUser final : public ConsoleUser {
public:
    explicit SdConsoleUser(ConsoleUserOptions options) : options_(std::move(options)) {}
    ~SdConsoleUser() override { stopMonitoring(); }

    std::optional<ConsoleUserInfo> current() const override {
        char* rawSession = nullptr;
        uid_t uid = 0;
        int rc = sd_seat_get_active(options_.seat.c_str(), &rawSession, &uid);
        CString session(rawSession);
        if (rc < 0 || !session) return std::nullopt;  // no logind, no seat or nobody active

        char* rawClass = nullptr;
        if (sd_session_get_class(session.get(), &rawClass) >= 0) {
            CString sessionClass(rawClass);
            if (sessionClass && isGreeterClass(sessionClass.get())) return std::nullopt;
        }
        char* rawState = nullptr;
        if (sd_session_get_state(session.get(), &rawState) >= 0) {
            CString state(rawState);
            if (state && std::strcmp(state.get(), "closing") == 0) return std::nullopt;
        }
        return person(options_, uid, {});
    }

    OptError startMonitoring(ExecutorPtr executor, ChangeHandler handler) override {
        MutexLock lock(mutex_);
        if (thread_.joinable()) {
            return Error::make(kConsoleUserErrorDomain, kAlreadyMonitoring, "The console user is already watched");
        }
        sd_login_monitor* monitor = nullptr;
        int rc = sd_login_monitor_new("seat", &monitor);
        if (rc < 0 || !monitor) {
            return Error::make(kConsoleUserErrorDomain, kWatchUnavailable,
                               log::cat("No login-state monitor: ", std::strerror(-rc)));
        }
        int monitorFd = sd_login_monitor_get_fd(monitor);
        if (monitorFd < 0) {
            sd_login_monitor_unref(monitor);
            return Error::make(kConsoleUserErrorDomain, kEventSourceFailed,
                               log::cat("No login-state descriptor: ", std::strerror(-monitorFd)));
        }
        int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd < 0) {
            int err = errno;
            sd_login_monitor_unref(monitor);
            return Error::make(kConsoleUserErrorDomain, kEventSourceFailed,
                               log::cat("No stop descriptor: ", std::strerror(err)));
        }
        monitor_ = monitor;
        stopFd_ = stopFd;
        thread_ = std::thread(
            [this, executor = std::move(executor), handler = std::move(handler)] { watch(executor, handler); });
        return std::nullopt;
    }

    void stopMonitoring() override {
        MutexLock lock(mutex_);
        if (!thread_.joinable()) return;
        std::uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) < 0)
            log::error("ConsoleUser: cannot stop the watch: ", std::strerror(errno));
        thread_.join();
        ::close(stopFd_);
        stopFd_ = -1;
        sd_login_monitor_unref(monitor_);
        monitor_ = nullptr;
    }

private:
    void watch(const ExecutorPtr& executor, const ChangeHandler& handler) {
        for (;;) {
            pollfd fds[2] = {
                {sd_login_monitor_get_fd(monitor_), static_cast<short>(sd_login_monitor_get_events(monitor_)), 0},
                {stopFd_, POLLIN, 0},
            };
            int timeout = -1;
            std::uint64_t usec = 0;
            if (sd_login_monitor_get_timeout(monitor_, &usec) >= 0 && usec != UINT64_MAX) {
                // An absolute CLOCK_MONOTONIC time.
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::uint64_t nowUsec =
                    static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                timeout =
                    usec <= nowUsec ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - nowUsec) / 1000, 60000));
            }
            int n = ::poll(fds, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                log::error("ConsoleUser: the watch ended: ", std::strerror(errno));
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents == 0) continue;
            sd_login_monitor_flush(monitor_);
            executor->post(handler);
        }
    }

    const ConsoleUserOptions options_;
    Mutex mutex_;  // guards the watch's set-up and tear-down
    sd_login_monitor* monitor_ = nullptr;
    int stopFd_ = -1;
    std::thread thread_ GUARDED_BY(mutex_);
};

// logind over the bus; sd-login whenever logind cannot be asked there.
class BusConsoleUser final : public ConsoleUser {
public:
    explicit BusConsoleUser(ConsoleUserOptions options) : options_(std::move(options)) {
        LoginSessionsOptions logind = *options_.logind;
        logind.seat = options_.seat;
        sessions_ = LoginSessions::create(std::move(logind));
        ConsoleUserOptions local = options_;
        local.logind.reset();
        local_ = std::make_shared<SdConsoleUser>(std::move(local));
    }
    ~BusConsoleUser() override { stopMonitoring(); }

    std::optional<ConsoleUserInfo> current() const override {
        OptError error;
        const auto session = sessions_->activeSession(&error);
        if (error) {
            // logind is there but slow (a loaded machine): its last answer stands, rather than
            // whatever the state files say.
            if (error->code == LoginSessions::kNoAnswer) {
                MutexLock lock(answerMutex_);
                if (lastAnswer_) return *lastAnswer_;
            }
            return local_->current();
        }
        std::optional<ConsoleUserInfo> answer;
        if (session && !isGreeterClass(session->sessionClass) && session->state != "closing") {
            answer = person(options_, session->uid, session->name);
        }
        MutexLock lock(answerMutex_);
        lastAnswer_ = answer;
        return answer;
    }

    OptError startMonitoring(ExecutorPtr executor, ChangeHandler handler) override {
        MutexLock lock(mutex_);
        if (monitoring_) {
            return Error::make(kConsoleUserErrorDomain, kAlreadyMonitoring, "The console user is already watched");
        }
        LoginSessionHandlers handlers;
        handlers.activeSessionChanged = handler;
        OptError busError = sessions_->start(executor, std::move(handlers));
        // The state files too: logind may leave the bus, or never come onto it.
        OptError localError = local_->startMonitoring(executor, std::move(handler));
        if (busError && localError) {
            sessions_->stop();
            return Error::make(kConsoleUserErrorDomain, kWatchUnavailable,
                               log::cat("No console-user watch: ", busError->localizedDescription(), "; ",
                                        localError->localizedDescription()));
        }
        if (busError) log::info("ConsoleUser: logind's bus cannot be watched (", busError->localizedDescription(), ")");
        monitoring_ = true;
        return std::nullopt;
    }

    void stopMonitoring() override {
        MutexLock lock(mutex_);
        if (!monitoring_) return;
        sessions_->stop();
        local_->stopMonitoring();
        monitoring_ = false;
    }

private:
    const ConsoleUserOptions options_;
    LoginSessionsPtr sessions_;
    std::shared_ptr<SdConsoleUser> local_;
    Mutex mutex_;  // guards the watches' set-up and tear-down
    bool monitoring_ GUARDED_BY(mutex_) = false;
    mutable Mutex answerMutex_;
    // logind's last answer (none: nobody at the console); unset until it first answered.
    mutable std::optional<std::optional<ConsoleUserInfo>> lastAnswer_ GUARDED_BY(answerMutex_);
};

}  // namespace

std::shared_ptr<ConsoleUser> ConsoleUser::create(ConsoleUserOptions options) {
    if (options.logind) return std::make_shared<BusConsoleUser>(std::move(options));
    return std::make_shared<SdConsoleUser>(std::move(options));
}

}  // namespace kavlo
