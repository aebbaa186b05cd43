#pragma once

// The lock application's control: one lock application per user, started with an argv as that
// user in the session's display environment, told new block ends and kinds by notification,
// ended through the pidfd held from its launch, and its browsers stopped while it runs.
//
// Replies ("com.kavlo.horaluxresponse", "com.kavlo.horaluxtermination",
// "com.kavlo.screentimedashboarduidupdate") count only from a lock application this service
// started and that still runs: the bus's word on the sender's pid and uid decides, the token is
// a further check. A pid named inside a message is never signalled.
//
// The lock application runs as the user and cannot read the service's settings: the token
// constant and the control client's placeholder reach it on its standard input.
//
// A lock application left running across a restart of the service is taken over rather than
// started again: one that ran the installed executable, as the locked user, already when the
// control was made. It is taken when it answers "refresh" or, without an answer, by the user's
// first lock; one started since is never taken, whatever it says.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Executor.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "service/KavloService/ScreenTime/LockControl.h"

namespace kavlo {

class Deployment;
class RunningApplications;
struct ProcessResult;

inline constexpr const char* kHoraluxRequestNotification = "com.kavlo.service.horaluxrequest";
inline constexpr const char* kHoraluxResponseNotification = "com.kavlo.horaluxresponse";
inline constexpr const char* kHoraluxTerminationNotification = "com.kavlo.horaluxtermination";
inline constexpr const char* kDashboardUIDUpdateNotification = "com.kavlo.screentimedashboarduidupdate";

struct LockApplicationSettings {
    // The installed executable, canonical: running lock applications are found by this path.
    std::string executable;
    // The token constant; without it no request is sent and no reply is taken.
    std::optional<std::string> tokenConstant;
    // The control client's placeholder, handed to the lock application with the constant.
    std::optional<std::string> uiHashPlaceholder;
    // Application identities of the browsers stopped while a lock runs.
    std::vector<std::string> browsers;
    // Handed to the lock application as KAVLO_DBUS_ADDRESS; none: the system bus.
    std::optional<std::string> busAddress;
    std::string procRoot = "/proc";
    LockLaunchForm form = LockLaunchForm::named;

    // KAVLO_LOCK_APPLICATION (below KAVLO_ROOT), KAVLO_LOCK_TOKEN_CONSTANT,
    // KAVLO_UI_HASH_PLACEHOLDER, KAVLO_LOCK_BROWSERS, KAVLO_DBUS_ADDRESS.
    // The positional form reads KAVLO_SORVEL_LOCK_APPLICATION instead.
    static LockApplicationSettings fromDeployment(const Deployment& deployment,
                                                  LockLaunchForm form = LockLaunchForm::named);
};

class LockApplicationControl final : public LockControl, public std::enable_shared_from_this<LockApplicationControl> {
public:
    // The leader of the user's graphical session, whose environment gives the display.
    using SessionLeaderLookup = std::function<std::optional<pid_t>(uid_t uid)>;

    struct Dependencies {
        // The screen-time queue: every operation runs there, and so do the replies.
        ExecutorPtr queue;
        std::shared_ptr<DistributedNotificationCenter> notifications;
        // Names the browsers; null: made with the defaults.
        std::shared_ptr<RunningApplications> applications;
        // Null: the active session of seat0 through logind.
        SessionLeaderLookup sessionLeader;
        // The primary group of the account the lock application runs as, from the accounts the
        // service lists; null or none: the system's account database.
        std::function<std::optional<gid_t>(uid_t uid)> primaryGroup;
        // Asks for an evaluation pass (a lock application ended or quit by itself).
        std::function<void()> requestPass;
        // The user's home as the service's own account listing has it (where the browser-trust
        // step put the root the lock's web engine needs); none: the system's account database.
        std::function<std::optional<std::string>(uid_t uid)> homeOf;
    };

    // Observes the replies from then on.
    static std::shared_ptr<LockApplicationControl> create(LockApplicationSettings settings, Dependencies dependencies);
    ~LockApplicationControl() override;
    LockApplicationControl(const LockApplicationControl&) = delete;
    LockApplicationControl& operator=(const LockApplicationControl&) = delete;

    // The launch arguments of a request in either form. The positional length is the number's
    // decimal text: whole seconds without a fraction ("3600"), else with it ("300.5").
    static std::vector<std::string> launchArguments(const LockRequest& request, LockLaunchForm form);
    // A length in seconds as the positional form writes it.
    static std::string lengthText(double seconds);
    // Tells the user's lock application of the positional form a new length in seconds
    // ("updateduration"; the token is made over the length's text).
    void updateLength(const std::string& userName, double seconds);

    // LockControl
    void start(const LockRequest& request, bool force) override;
    void update(const std::string& userName, std::int64_t blockEnd) override;
    void updateBlocker(const std::string& userName, std::int64_t blockEnd,
                       const std::optional<std::string>& kind) override;
    void stop(const std::string& userName, uid_t uid) override;
    void reconcile() override;
    bool isRunning(const std::string& userName) const override;
    void clearCurrentBlock() override;
    void setDashboardOpen(const std::string& uid) override;
    bool isDashboardOpen(const std::string& uid) const override;
    void closeDashboard(const std::string& uid) override;
    void closeAllDashboards() override;

    // Asks every lock application to report ("refresh").
    void requestAllTheHoraluxApplications();
    // The processes running the installed executable, by their real uid, in pid order.
    std::map<uid_t, std::vector<pid_t>> listHoraluxApps() const;
    // The pid of the lock application recorded for the user.
    std::optional<pid_t> pidFor(const std::string& userName) const;
    std::optional<std::string> currentBlockScreenActive() const;
    std::optional<std::int64_t> currentBlockDuration() const;

    // What the lock application reads on its standard input at launch: an XML property list
    // with "TokenConstant" and "UIHashPlaceholder" (each only when set) and "ServiceUID", the uid
    // whose requests it takes. Never its argv or
    // environment, which every process of the user can read.
    static std::string handOver(const LockApplicationSettings& settings);

    // D(a, b): 32 upper-case hexadecimal digits of the MD5 of a + "_" + constant + "_" + b.
    static std::string token(std::string_view a, std::string_view constant, std::string_view b);

    // Replies taken and refused so far (a test waits for them before it looks at the state).
    int repliesAccepted() const { return accepted_->load(); }
    int repliesRefused() const { return refused_->load(); }

    struct Launch;
    struct Senders;

private:
    struct Listed {
        pid_t pid;
        uid_t uid;
        std::uint64_t startTime;
        std::string executable;
    };

    LockApplicationControl(LockApplicationSettings settings, Dependencies dependencies);
    void observe();

    void launch(const LockRequest& request, std::vector<std::string> arguments);
    // start() for the positional form: a running lock is told a new length only when forced.
    void startPositional(const LockRequest& request, bool force,
                         std::map<std::string, std::shared_ptr<Launch>>::iterator it);
    // Takes over a lock application of `uid` left from before, as `userName`'s; null when there
    // is none (or `pid`, when given, is not one).
    std::shared_ptr<Launch> adoptLeftFromBefore(const std::string& userName, uid_t uid,
                                                std::optional<pid_t> pid = std::nullopt);
    std::map<std::string, std::string> launchEnvironment(const std::string& userName, uid_t uid) const;
    void lockEnded(const std::shared_ptr<Launch>& launch, const ProcessResult& result);
    void postRequest(Dictionary userInfo);
    std::vector<Listed> listLockProcesses() const;
    void endListed(const Listed& listed);
    void stopBrowsers(Launch& launch);
    void continueBrowsers(Launch& launch);
    void continueBrowsersOf(uid_t uid);
    // The user's browser processes now running.
    std::vector<Listed> browsersOf(uid_t uid) const;

    // The live launch that sent `note`, or null (refused, logged).
    std::shared_ptr<Launch> senderLaunch(const Notification& note, const char* what);
    void handleReply(const Notification& note);
    void handleDashboardClosed(const Notification& note);
    void refuse();

    const LockApplicationSettings settings_;
    Dependencies deps_;
    std::shared_ptr<Senders> senders_;
    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> refused_ = std::make_shared<std::atomic<int>>(0);
    std::vector<DistributedNotificationCenter::Token> observers_;

    // On the queue: `pidUserNameMappings`, and every launch whose process has not ended.
    std::map<std::string, std::shared_ptr<Launch>> records_;
    std::map<pid_t, std::shared_ptr<Launch>> launches_;
    // The lock applications that ran when the control was made, not yet taken over.
    std::vector<Listed> leftFromBefore_;
    std::optional<std::string> currentKind_;
    std::optional<std::int64_t> currentEnd_;

    mutable Mutex dashboardMutex_;
    std::set<std::string> dashboards_ GUARDED_BY(dashboardMutex_);
};

}  // namespace kavlo
