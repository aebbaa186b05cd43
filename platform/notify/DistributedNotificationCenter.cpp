#include "platform/notify/DistributedNotificationCenter.h"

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
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/log/Log.h"
#include "platform/notify/BusConnection.h"
#include "platform/value/PropertyList.h"

namespace kavlo {

bool isServiceOnlyNotificationName(std::string_view name) {
    for (std::string_view stem : {std::string_view("com.kavlo.KavloService"), std::string_view("com.kavlo.service"),
                                  std::string_view("com.kavlo.KavloSorvelService")}) {
        if (name.substr(0, stem.size()) != stem) continue;
        if (name.size() == stem.size() || name[stem.size()] == '.') return true;
    }
    return false;
}

std::optional<Value> notificationUserInfo(std::string_view text, std::size_t maxBytes) {
    if (text.empty()) return Value(Dictionary{});
    if (text.size() > maxBytes) return std::nullopt;
    PropertyListLimits limits;
    limits.maxBytes = maxBytes;
    PlistResult parsed = PropertyList::parse(text, limits);
    if (!parsed || !parsed.value.isDictionary()) return std::nullopt;
    return std::move(parsed.value);
}

namespace {

constexpr std::size_t kMaxCachedCredentials = 4096;
constexpr std::uint64_t kMethodCallTimeoutUsec = 5 * 1000 * 1000;

struct Observer {
    std::string name;  // "" = every name
    ExecutorPtr executor;
    DistributedNotificationCenter::Handler handler;
    DistributedNotificationCenter::SenderFilter filter;
    std::atomic<bool> active{true};
};
using ObserverPtr = std::shared_ptr<Observer>;

struct Outgoing {
    std::string name;
    std::string object;
    std::string userInfo;
};

struct Credentials {
    uid_t uid;
    pid_t pid;
};

// Runs what the clock hands it on the clock's own thread; only used for a wake-up that sets a
// flag and writes the eventfd, so it never blocks the clock.
class InlineExecutor : public Executor {
public:
    void post(Task task) override { runTaskGuarded(task, "notification wake-up"); }
    void postAfter(std::chrono::nanoseconds, Task task) override { post(std::move(task)); }
    bool isCurrent() const override { return false; }
};

bool acceptsSender(const Observer& o, uid_t uid, pid_t pid) {
    if (!o.filter) return true;
    try {
        return o.filter(uid, pid);
    } catch (const std::exception& e) {
        log::error("DistributedNotificationCenter: a sender filter threw: ", e.what());
    } catch (...) {
        log::error("DistributedNotificationCenter: a sender filter threw");
    }
    return false;
}

std::string errnoText(int negativeErrno) { return std::strerror(negativeErrno < 0 ? -negativeErrno : negativeErrno); }

}  // namespace

struct DistributedNotificationCenter::Impl : std::enable_shared_from_this<DistributedNotificationCenter::Impl> {
    explicit Impl(Options o) : options(std::move(o)) {
        if (!options.clock) options.clock = Clock::system();
        eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (eventFd < 0) log::error("DistributedNotificationCenter: eventfd failed: ", std::strerror(errno));
    }
    ~Impl() {
        if (eventFd >= 0) ::close(eventFd);
    }

    std::string describeBus() const {
        return options.busAddress.empty() ? std::string("the system bus") : options.busAddress;
    }

    void wake() {
        if (eventFd < 0) return;
        std::uint64_t one = 1;
        // EAGAIN means the counter is already set, which wakes the thread just as well.
        [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
    }

    // --- shared between threads (mutex) -------------------------------------------------
    Options options;
    ExecutorPtr wakeExecutor = std::make_shared<InlineExecutor>();
    int eventFd = -1;
    mutable Mutex mutex;
    std::map<Token, ObserverPtr> observers GUARDED_BY(mutex);
    Token nextToken GUARDED_BY(mutex) = 1;
    std::deque<Outgoing> outbox GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    std::string unique;
    std::atomic<bool> connected{false};
    std::atomic<bool> reconnectDue{false};
    std::thread thread;

    std::vector<ObserverPtr> observersFor(std::string_view name) const {
        std::vector<ObserverPtr> out;
        MutexLock lock(mutex);
        for (const auto& [token, o] : observers)
            if (o->name.empty() || o->name == name) out.push_back(o);
        return out;
    }

    static void deliver(const std::vector<ObserverPtr>& targets, const std::shared_ptr<const Notification>& note) {
        for (const auto& o : targets) {
            o->executor->post([o, note] {
                // Checked here, on the observer's executor, so a removal made while this was
                // queued is honoured.
                if (o->active.load()) o->handler(*note);
            });
        }
    }

    // --- bus thread only ------------------------------------------------------------------
    sd_bus* bus = nullptr;
    std::unordered_map<std::string, Credentials> credentials;
    TimerHandlePtr reconnectTimer;
    bool everFailed = false;
    bool unconfirmedPosts = false;

    void run(std::promise<void>* firstAttempt) {
        pthread_setname_np(pthread_self(), "NotificationBus");
        if (!connect()) scheduleReconnect();
        firstAttempt->set_value();
        for (;;) {
            std::deque<Outgoing> pending;
            bool stop;
            {
                MutexLock lock(mutex);
                pending.swap(outbox);
                stop = stopping;
            }
            for (const auto& o : pending) emit(o);
            if (stop) break;
            if (!bus && reconnectDue.exchange(false)) {
                reconnectTimer.reset();
                if (!connect()) scheduleReconnect();
            }
            if (bus) processBus();
            waitForWork();
        }
        if (reconnectTimer) reconnectTimer->cancel();
        reconnectTimer.reset();
        if (bus) {
            if (unconfirmedPosts) confirmPosts();
            closeBus();
        }
    }

    void waitForWork() {
        pollfd fds[2];
        fds[0] = {eventFd, POLLIN, 0};
        nfds_t count = 1;
        int timeoutMs = -1;
        if (bus) {
            int fd = sd_bus_get_fd(bus);
            int events = sd_bus_get_events(bus);
            if (fd < 0 || events < 0) {
                lostBus(fd < 0 ? fd : events);
                return;
            }
            fds[1] = {fd, static_cast<short>(events), 0};
            count = 2;
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::uint64_t now =
                    static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
                std::uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
                timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            }
        }
        // Without an eventfd (none could be made) posts and the stop request are seen by polling.
        if (eventFd < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
        int r = ::poll(fds, count, timeoutMs);
        if (r < 0 && errno != EINTR) {
            log::error("DistributedNotificationCenter: poll failed: ", std::strerror(errno));
            return;
        }
        if (r > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(eventFd, &value, sizeof value);
        }
    }

    bool connect() {
        sd_bus* b = nullptr;
        int r = openBusConnection(options.busAddress, kMethodCallTimeoutUsec, &b);
        const char* name = nullptr;
        if (r >= 0) r = sd_bus_get_unique_name(b, &name);
        // The owner-change match goes first, so no sender is ever cached without it.
        if (r >= 0)
            r = sd_bus_match_signal(b, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameOwnerChanged", &Impl::onNameOwnerChanged, this);
        if (r >= 0)
            r = sd_bus_match_signal(b, nullptr, nullptr, kNotificationPath, kNotificationInterface, kNotificationMember,
                                    &Impl::onPosted, this);
        if (r < 0) {
            if (!everFailed)
                log::warn("DistributedNotificationCenter: no bus at ", describeBus(), " (", errnoText(r),
                          "); notifications stay in this process",
                          options.reconnectSeconds > 0 ? "; trying again periodically" : "");
            else log::debug("DistributedNotificationCenter: still no bus at ", describeBus(), ": ", errnoText(r));
            everFailed = true;
            if (b) sd_bus_flush_close_unref(b);
            return false;
        }
        bus = b;
        {
            MutexLock lock(mutex);
            unique = name;
        }
        connected = true;
        if (everFailed) log::info("DistributedNotificationCenter: connected to ", describeBus(), " as ", name);
        else log::debug("DistributedNotificationCenter: connected to ", describeBus(), " as ", name);
        everFailed = false;
        return true;
    }

    void closeBus() {
        // Unref drops the match slots with it (they are floating).
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
        unconfirmedPosts = false;
        credentials.clear();
        connected = false;
        MutexLock lock(mutex);
        unique.clear();
    }

    void lostBus(int r) {
        log::warn("DistributedNotificationCenter: lost the bus at ", describeBus(), " (", errnoText(r),
                  "); notifications stay in this process until it is back");
        everFailed = true;
        closeBus();
        scheduleReconnect();
    }

    void scheduleReconnect() {
        if (options.reconnectSeconds <= 0 || reconnectTimer) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        reconnectTimer = options.clock->callAfter(options.reconnectSeconds, wakeExecutor, [weak] {
            if (auto impl = weak.lock()) {
                impl->reconnectDue = true;
                impl->wake();
            }
        });
    }

    void processBus() {
        for (;;) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                lostBus(r);
                return;
            }
            if (r == 0) break;
        }
        if (sd_bus_is_open(bus) <= 0) lostBus(-ENOTCONN);
    }

    void emit(const Outgoing& o) {
        if (!bus) return;  // delivered in-process already; nothing to send to
        int r = sd_bus_emit_signal(bus, kNotificationPath, kNotificationInterface, kNotificationMember, "sss",
                                   o.name.c_str(), o.object.c_str(), o.userInfo.c_str());
        if (r < 0) log::warn("DistributedNotificationCenter: could not send ", o.name, ": ", errnoText(r));
        else unconfirmedPosts = true;
    }

    // Waits until the bus has taken in what we sent. Closing with messages from the bus still
    // unread makes the kernel report a reset to the daemon, which may then throw away our last
    // posts unread; a process that posts and exits (the lock application's last word) would lose
    // them on a busy bus. The daemon answers in order, so its reply means our posts were routed.
    void confirmPosts() {
        sd_bus_error error{nullptr, nullptr, 0};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetId", &error, &reply, "");
        if (r < 0) log::warn("DistributedNotificationCenter: the bus did not confirm the last posts: ", errnoText(r));
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        unconfirmedPosts = false;
    }

    // The bus's word on who sent a message. Unknown once the sender has left the bus.
    std::optional<Credentials> credentialsFor(const std::string& sender, int& failure) {
        if (auto it = credentials.find(sender); it != credentials.end()) return it->second;
        sd_bus_creds* creds = nullptr;
        // No SD_BUS_CREDS_AUGMENT: topping up from /proc races with pid reuse; the bus's own
        // record (taken when the sender connected) is what counts.
        int r = sd_bus_get_name_creds(bus, sender.c_str(), SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID, &creds);
        std::optional<Credentials> out;
        if (r >= 0) {
            uid_t uid = 0;
            pid_t pid = 0;
            if (sd_bus_creds_get_euid(creds, &uid) >= 0 && sd_bus_creds_get_pid(creds, &pid) >= 0)
                out = Credentials{uid, pid};
            else r = -ENODATA;
        }
        failure = r;
        sd_bus_creds_unref(creds);
        if (!out) return out;
        if (credentials.size() >= kMaxCachedCredentials) credentials.clear();
        credentials.emplace(sender, *out);
        return out;
    }

    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
        if (oldOwner && *oldOwner) self->credentials.erase(oldOwner);
        if (name && *name == ':') self->credentials.erase(name);
        return 0;
    }

    static int onPosted(sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<Impl*>(userdata)->received(m);
        return 0;
    }

    void received(sd_bus_message* m) {
        const char* senderText = sd_bus_message_get_sender(m);
        if (!senderText) return;
        std::string sender = senderText;
        {
            MutexLock lock(mutex);
            if (sender == unique) return;  // our own post, delivered in-process already
        }
        const char* nameText = nullptr;
        const char* objectText = nullptr;
        const char* infoText = nullptr;
        if (sd_bus_message_read(m, "sss", &nameText, &objectText, &infoText) < 0) {
            log::warn("DistributedNotificationCenter: dropped a malformed notification from ", sender);
            return;
        }
        std::string_view name = nameText;
        std::vector<ObserverPtr> targets = observersFor(name);
        if (targets.empty()) return;

        int failure = 0;
        auto creds = credentialsFor(sender, failure);
        if (!creds) {
            log::warn("DistributedNotificationCenter: dropped ", name, " from ", sender,
                      ": its credentials are unknown (", errnoText(failure), "; it may have left the bus)");
            return;
        }
        if (isServiceOnlyNotificationName(name) && creds->uid != options.trustedUid) {
            log::warn("DistributedNotificationCenter: dropped ", name, " from ", sender, " (uid ", creds->uid, ", pid ",
                      creds->pid, "): only the service sends it");
            return;
        }
        std::erase_if(targets, [&](const ObserverPtr& o) { return !acceptsSender(*o, creds->uid, creds->pid); });
        if (targets.empty()) {
            log::debug("DistributedNotificationCenter: no observer takes ", name, " from uid ", creds->uid, " pid ",
                       creds->pid);
            return;
        }

        const std::string_view info = infoText;
        std::optional<Value> userInfo = notificationUserInfo(info, options.maxUserInfoBytes);
        if (!userInfo) {
            log::warn("DistributedNotificationCenter: dropped ", name, " from pid ", creds->pid, ": its user info of ",
                      info.size(), " bytes is over the limit or not a property-list dictionary");
            return;
        }
        auto note = std::make_shared<Notification>();
        note->name = std::string(name);
        note->object = objectText;
        note->userInfo = std::move(*userInfo);
        note->senderUid = creds->uid;
        note->senderPid = creds->pid;
        deliver(targets, note);
    }
};

DistributedNotificationCenter::DistributedNotificationCenter(std::string busAddress)
    : DistributedNotificationCenter([&] {
          Options o;
          o.busAddress = std::move(busAddress);
          return o;
      }()) {}

DistributedNotificationCenter::DistributedNotificationCenter(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    std::promise<void> firstAttempt;
    auto done = firstAttempt.get_future();
    impl_->thread = std::thread([impl = impl_.get(), &firstAttempt] { impl->run(&firstAttempt); });
    done.wait();
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    std::map<Token, ObserverPtr> gone;
    {
        MutexLock lock(impl_->mutex);
        impl_->stopping = true;
        gone.swap(impl_->observers);
    }
    for (auto& [token, o] : gone) o->active = false;
    impl_->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void DistributedNotificationCenter::post(const std::string& name, const std::string& object,
                                         const Dictionary& userInfo) {
    if (name.empty() || name.find('\0') != std::string::npos || object.find('\0') != std::string::npos) {
        log::error("DistributedNotificationCenter: refused to post a notification with an empty name or a NUL byte");
        return;
    }
    const uid_t uid = ::geteuid();
    const pid_t pid = ::getpid();
    std::vector<ObserverPtr> targets = impl_->observersFor(name);
    std::erase_if(targets, [&](const ObserverPtr& o) { return !acceptsSender(*o, uid, pid); });
    if (!targets.empty()) {
        auto note = std::make_shared<Notification>();
        note->name = name;
        note->object = object;
        note->userInfo = Value(userInfo);
        note->senderUid = uid;
        note->senderPid = pid;
        Impl::deliver(targets, note);
    }

    if (!impl_->connected) return;
    Outgoing out{name, object, userInfo.empty() ? std::string() : PropertyList::toXML(Value(userInfo))};
    if (out.userInfo.size() > impl_->options.maxUserInfoBytes) {
        log::error("DistributedNotificationCenter: not sending ", name, ": its user info of ", out.userInfo.size(),
                   " bytes is over the limit receivers take");
        return;
    }
    {
        MutexLock lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->outbox.push_back(std::move(out));
    }
    impl_->wake();
}

DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(std::string name, ExecutorPtr executor,
                                                                                Handler handler, SenderFilter filter) {
    if (!executor || !handler) {
        log::error("DistributedNotificationCenter: addObserver needs an executor and a handler");
        return 0;
    }
    auto o = std::make_shared<Observer>();
    o->name = std::move(name);
    o->executor = std::move(executor);
    o->handler = std::move(handler);
    o->filter = std::move(filter);
    MutexLock lock(impl_->mutex);
    Token token = impl_->nextToken++;
    impl_->observers.emplace(token, std::move(o));
    return token;
}

void DistributedNotificationCenter::removeObserver(Token token) {
    ObserverPtr o;
    {
        MutexLock lock(impl_->mutex);
        auto it = impl_->observers.find(token);
        if (it == impl_->observers.end()) return;
        o = std::move(it->second);
        impl_->observers.erase(it);
    }
    o->active = false;
}

bool DistributedNotificationCenter::isConnected() const { return impl_->connected; }

std::string DistributedNotificationCenter::uniqueName() const {
    MutexLock lock(impl_->mutex);
    return impl_->unique;
}

}  // namespace kavlo
