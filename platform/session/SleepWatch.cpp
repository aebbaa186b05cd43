#include "platform/session/SleepWatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"
#include "platform/notify/BusConnection.h"

namespace kavlo {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr std::uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;

std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

double secondsOf(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

struct SleepWatch::Impl {
    SleepWatchOptions options;
    ExecutorPtr executor;
    SleepWatchHandlers handlers;
    sd_bus* bus = nullptr;  // the watch thread's once started
    int stopFd = -1;
    std::thread thread;
    std::atomic<bool> started{false};
    std::atomic<bool> watching{false};
    // Cleared by stop: a handler still queued on the executor then does nothing.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    std::string describeBus() const { return options.busAddress.empty() ? "the system bus" : options.busAddress; }

    int connect() {
        sd_bus* b = nullptr;
        int r = openBusConnection(options.busAddress, kCallTimeoutUsec, &b);
        // The bus delivers only what logind's name sends; the handler checks the sender again.
        if (r >= 0)
            r = sd_bus_match_signal(b, nullptr, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                    &Impl::onPrepareForSleep, this);
        if (r < 0) {
            if (b) sd_bus_flush_close_unref(b);
            return r;
        }
        bus = b;
        return 0;
    }

    static int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<Impl*>(userdata)->received(m);
        return 0;
    }

    // The sender must own logind's name now and have the trusted uid.
    bool trusted(const char* sender) {
        if (!sender) return false;
        sd_bus_error error{nullptr, nullptr, 0};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", &error, &reply, "s", kLogind);
        const char* owner = nullptr;
        if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
        const bool owns = r >= 0 && owner && std::strcmp(owner, sender) == 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (!owns) return false;
        sd_bus_creds* creds = nullptr;
        uid_t uid = 0;
        r = sd_bus_get_name_creds(bus, sender, SD_BUS_CREDS_EUID, &creds);
        if (r >= 0) r = sd_bus_creds_get_euid(creds, &uid);
        sd_bus_creds_unref(creds);
        return r >= 0 && uid == options.trustedUid;
    }

    void received(sd_bus_message* m) {
        int start = 0;
        if (sd_bus_message_read(m, "b", &start) < 0) {
            log::warn("SleepWatch: dropped a malformed PrepareForSleep");
            return;
        }
        const char* sender = sd_bus_message_get_sender(m);
        if (!trusted(sender)) {
            log::warn("SleepWatch: dropped a PrepareForSleep not sent by logind (", sender ? sender : "?", ")");
            return;
        }
        log::info("SleepWatch: the computer ", start ? "will sleep" : "woke");
        std::function<void()> handler = start ? handlers.willSleep : handlers.didWake;
        if (!handler) return;
        executor->post([alive = alive, handler = std::move(handler)] {
            if (alive->load()) handler();
        });
    }

    void run() {
        pthread_setname_np(pthread_self(), "SleepWatch");
        for (;;) {
            for (;;) {
                int r = sd_bus_process(bus, nullptr);
                if (r < 0) {
                    log::warn("SleepWatch: lost ", describeBus(), " (", errnoText(r), "); sleep signals are not seen");
                    watching = false;
                    return;
                }
                if (r == 0) break;
            }
            pollfd fds[2];
            fds[0] = {stopFd, POLLIN, 0};
            fds[1] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
            int timeoutMs = -1;
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                const double now = secondsOf(CLOCK_MONOTONIC) * 1e6;
                const double ms = (static_cast<double>(until) - now) / 1000 + 1;
                timeoutMs = ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            }
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
                log::error("SleepWatch: poll failed: ", std::strerror(errno));
                watching = false;
                return;
            }
            if (fds[0].revents & POLLIN) return;
        }
    }
};

SleepWatch::SleepWatch(SleepWatchOptions options, ExecutorPtr executor, SleepWatchHandlers handlers)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->executor = std::move(executor);
    impl_->handlers = std::move(handlers);
}

SleepWatch::~SleepWatch() { stop(); }

OptError SleepWatch::start() {
    if (impl_->started.exchange(true)) return std::nullopt;
    impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int r = impl_->stopFd < 0 ? -errno : impl_->connect();
    if (r < 0) {
        log::warn("SleepWatch: no sleep signals from ", impl_->describeBus(), " (", errnoText(r), ")");
        return Error::make(kSleepWatchErrorDomain, kNoBus, "no sleep signals: " + errnoText(r));
    }
    impl_->watching = true;
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    return std::nullopt;
}

void SleepWatch::stop() {
    impl_->alive->store(false);
    if (impl_->thread.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(impl_->stopFd, &one, sizeof one);
        impl_->thread.join();
    }
    impl_->watching = false;
    if (impl_->bus) {
        sd_bus_flush_close_unref(impl_->bus);
        impl_->bus = nullptr;
    }
    if (impl_->stopFd >= 0) {
        ::close(impl_->stopFd);
        impl_->stopFd = -1;
    }
}

bool SleepWatch::isWatching() const { return impl_->watching.load(); }

std::string SleepWatch::bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return std::string(ascii::trim(id));
}

double SleepWatch::suspendedSeconds() {
    const double slept = secondsOf(CLOCK_BOOTTIME) - secondsOf(CLOCK_MONOTONIC);
    return slept > 0 ? slept : 0;
}

}  // namespace kavlo
