#pragma once

// Notifications between the processes of the system, as D-Bus signals
// Posted(s name, s object, s userInfo) on com.kavlo.DistributedNotification at
// /com/kavlo/DistributedNotification; userInfo is the dictionary as an XML property list, or ""
// when there is none. The sender's uid and pid come from the bus, never from the message.
//
// One thread per center owns the bus connection; posts and observers may be used from any
// thread. Without a bus (none at start, or it went away) posts reach this center's own
// observers only, and the center tries to connect again every few seconds.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"

namespace kavlo {

inline constexpr const char* kNotificationInterface = "com.kavlo.DistributedNotification";
inline constexpr const char* kNotificationPath = "/com/kavlo/DistributedNotification";
inline constexpr const char* kNotificationMember = "Posted";

struct Notification {
    std::string name;
    std::string object;
    Value userInfo = Value(Dictionary{});  // always a dictionary; empty when none was sent
    uid_t senderUid = 0;
    pid_t senderPid = 0;
};

// Names only the services send ("com.kavlo.KavloService.*", "com.kavlo.service.*", and the older
// edition's "com.kavlo.KavloSorvelService.*"): a receiver
// takes them only from the trusted uid, so a user's process cannot speak for the service.
bool isServiceOnlyNotificationName(std::string_view name);
// A received userInfo argument: "" is the empty dictionary, else an XML property-list
// dictionary of at most `maxBytes`. None for anything else.
std::optional<Value> notificationUserInfo(std::string_view text, std::size_t maxBytes);

class DistributedNotificationCenter {
public:
    struct Options {
        // D-Bus address ("unix:path=..."); empty means the system bus.
        std::string busAddress;
        // The uid whose processes may send service-only names.
        uid_t trustedUid = 0;
        // Received user info larger than this is dropped unread (and larger posts are not sent).
        std::size_t maxUserInfoBytes = 64 * 1024;
        // Pause between connection attempts while there is no bus; 0 or less: never retry.
        double reconnectSeconds = 10;
        // Times the reconnect attempts; null means Clock::system().
        ClockPtr clock;
    };

    using Handler = std::function<void(const Notification& note)>;
    // Decides on the sender before the user info is read. Runs on the bus thread for received
    // notifications and on the posting thread for this center's own posts; it must be quick and
    // must not call back into the center.
    using SenderFilter = std::function<bool(uid_t uid, pid_t pid)>;
    using Token = std::uint64_t;  // 0 is never a valid token

    // Connects before it returns (a failure is logged, not fatal), so once constructed with a
    // bus, notifications others post afterwards reach this center.
    explicit DistributedNotificationCenter(std::string busAddress);
    explicit DistributedNotificationCenter(Options options);
    // Sends what was posted before, then disconnects. No handler starts after it returns.
    // Must not run inside a SenderFilter.
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // Hands the notification to this center's matching observers (on their executors) at once
    // and sends it on the bus; the bus's copy coming back to us is dropped.
    void post(const std::string& name, const std::string& object = {}, const Dictionary& userInfo = {});

    // Observes `name` ("" for every name). The handler runs on `executor`; a notification is
    // offered to it only when `filter` (if given) accepts the sender.
    Token addObserver(std::string name, ExecutorPtr executor, Handler handler, SenderFilter filter = {});
    // Safe from any thread and from inside a handler. A delivery already queued on the
    // observer's executor is skipped when it comes up; a handler already running finishes.
    void removeObserver(Token token);

    bool isConnected() const;
    // Our unique name on the bus (":1.42"), empty while not connected.
    std::string uniqueName() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavlo
