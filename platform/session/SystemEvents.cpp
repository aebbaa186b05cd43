#include "platform/session/SystemEvents.h"

#include "platform/base/Mutex.h"
#include "platform/file/UniqueFd.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"

namespace kavlo {

namespace {

// Tools write several events for one change (create, write, rename); the handlers run once the
// folder has been quiet this long.
constexpr int kSettleMilliseconds = 50;

std::optional<std::set<uid_t>> readUids(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return std::nullopt;
    std::set<uid_t> uids;
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    for (;;) {
        int rc = fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);  // the long line is read again
            continue;
        }
        if (rc != 0 || !result) break;
        uids.insert(result->pw_uid);
    }
    std::fclose(file);
    return uids;
}

struct Watched {
    std::string folder;
    std::string name;
};

Watched split(const std::string& path) {
    std::filesystem::path p(path);
    std::string folder = p.parent_path().string();
    return {folder.empty() ? "." : folder, p.filename().string()};
}

using Fd = UniqueFd;

}  // namespace

SystemEventsOptions SystemEventsOptions::fromDeployment(const Deployment& deployment) {
    SystemEventsOptions options;
    options.passwdFile = deployment.passwdFile();
    options.localtimeFile = deployment.localtimeFile();
    return options;
}

struct SystemEvents::Impl {
    Impl(SystemEventsOptions o, ExecutorPtr e, SystemEventHandlers h)
        : options(std::move(o)),
          executor(std::move(e)),
          handlers(std::move(h)),
          passwd(split(options.passwdFile)),
          localtime(split(options.localtimeFile)) {}

    OptError start() {
        MutexLock lock(mutex);
        if (thread.joinable()) return std::nullopt;
        std::vector<std::string> problems;

        knownUids = readUids(options.passwdFile);
        if (!knownUids) problems.push_back("cannot read " + options.passwdFile);

        inotify = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (inotify.get() < 0) {
            problems.push_back(log::cat("no inotify: ", std::strerror(errno)));
        } else {
            // One watch per folder: a second inotify_add_watch on a folder would replace the
            // first one's mask.
            std::map<std::string, std::uint32_t> masks;
            if (handlers.userRemoved) masks[passwd.folder] |= IN_CLOSE_WRITE | IN_MOVED_TO;
            if (handlers.timeZoneChanged) {
                masks[localtime.folder] |= IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
            }
            for (const auto& [folder, mask] : masks) {
                int wd = inotify_add_watch(inotify.get(), folder.c_str(), mask | IN_ONLYDIR);
                if (wd < 0) {
                    problems.push_back(log::cat("cannot watch ", folder, ": ", std::strerror(errno)));
                } else {
                    folders[wd] = folder;
                }
            }
        }

        if (options.watchClock && handlers.clockChanged) {
            clock = Fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
            if (clock.get() < 0 || !armClock()) {
                problems.push_back(log::cat("no clock watch: ", std::strerror(errno)));
                clock.reset();
            }
        }

        stopFd = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (stopFd.get() < 0) {
            problems.push_back(log::cat("no stop descriptor: ", std::strerror(errno)));
        } else if (!folders.empty() || clock.get() >= 0) {
            thread = std::thread([this] { watch(); });
        }

        if (problems.empty()) return std::nullopt;
        std::string text;
        for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
        log::warn("SystemEvents: ", text);
        return Error::make(kSystemEventsErrorDomain, kWatchFailed, text);
    }

    void stop() {
        MutexLock lock(mutex);
        if (thread.joinable()) {
            std::uint64_t one = 1;
            if (::write(stopFd.get(), &one, sizeof one) < 0)
                log::error("SystemEvents: cannot stop: ", std::strerror(errno));
            thread.join();
        }
        stopFd.reset();
        inotify.reset();
        clock.reset();
        folders.clear();
    }

    // An absolute expiry far away: only the cancel on a clock change matters. After a cancel the
    // timer must be armed again to keep watching.
    bool armClock() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        itimerspec spec{};
        spec.it_value.tv_sec = now.tv_sec + 10L * 365 * 86400;
        return timerfd_settime(clock.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
    }

    void watch() {
        bool passwdChanged = false;
        bool zoneChanged = false;
        for (;;) {
            pollfd fds[3] = {{stopFd.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}, {clock.get(), POLLIN, 0}};
            const bool settling = passwdChanged || zoneChanged;
            int n = ::poll(fds, 3, settling ? kSettleMilliseconds : -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                log::error("SystemEvents: the watch ended: ", std::strerror(errno));
                return;
            }
            if (fds[0].revents) return;
            if (n == 0) {
                if (passwdChanged) accountsChanged();
                if (zoneChanged) timeZoneChanged();
                passwdChanged = zoneChanged = false;
                continue;
            }
            if (fds[1].revents) readInotify(passwdChanged, zoneChanged);
            if (fds[2].revents) readClock();
        }
    }

    void readInotify(bool& passwdChanged, bool& zoneChanged) {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
            if (got <= 0) return;  // EAGAIN: drained
            for (char* p = buffer; p < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were lost: look at both files again.
                    passwdChanged = handlers.userRemoved != nullptr;
                    zoneChanged = handlers.timeZoneChanged != nullptr;
                    continue;
                }
                auto folder = folders.find(event->wd);
                if (folder == folders.end() || event->len == 0) continue;
                const std::string name(event->name);
                if (handlers.userRemoved && folder->second == passwd.folder && name == passwd.name &&
                    (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) {
                    passwdChanged = true;
                }
                if (handlers.timeZoneChanged && folder->second == localtime.folder && name == localtime.name) {
                    zoneChanged = true;
                }
            }
        }
    }

    void readClock() {
        std::uint64_t expirations = 0;
        ssize_t got = ::read(clock.get(), &expirations, sizeof expirations);
        if (got < 0 && errno == ECANCELED) {
            armClock();
            post(handlers.clockChanged, "clock");
        } else if (got == sizeof expirations) {
            armClock();  // the far expiry passed (the clock was set far ahead)
        }
    }

    void accountsChanged() {
        auto now = readUids(options.passwdFile);
        // An unreadable file (between a delete and a create) is not "every account removed".
        if (!now) return;
        std::vector<uid_t> removed;
        if (knownUids) {
            std::set_difference(knownUids->begin(), knownUids->end(), now->begin(), now->end(),
                                std::back_inserter(removed));
        }
        knownUids = std::move(now);
        if (removed.empty()) return;
        auto handler = handlers.userRemoved;
        executor->post([handler, removed = std::move(removed)] { handler(removed); });
    }

    void timeZoneChanged() {
        LocalTime::reloadTimeZone();
        post(handlers.timeZoneChanged, "time zone");
    }

    void post(const std::function<void()>& handler, const char* what) {
        log::debug("SystemEvents: ", what, " changed");
        executor->post(handler);
    }

    const SystemEventsOptions options;
    const ExecutorPtr executor;
    const SystemEventHandlers handlers;
    const Watched passwd;
    const Watched localtime;

    Mutex mutex;  // guards start and stop
    std::thread thread GUARDED_BY(mutex);
    Fd stopFd;
    Fd inotify;
    Fd clock;
    std::map<int, std::string> folders;        // watch descriptor to folder
    std::optional<std::set<uid_t>> knownUids;  // the watch thread's own once started
};

SystemEvents::SystemEvents(SystemEventsOptions options, ExecutorPtr executor, SystemEventHandlers handlers)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(executor), std::move(handlers))) {}

SystemEvents::~SystemEvents() { impl_->stop(); }

OptError SystemEvents::start() { return impl_->start(); }
void SystemEvents::stop() { impl_->stop(); }

}  // namespace kavlo
