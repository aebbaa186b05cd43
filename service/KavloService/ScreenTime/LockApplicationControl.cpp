#include "service/KavloService/ScreenTime/LockApplicationControl.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "common/KavloDigest.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/AssertOn.h"
#include "platform/log/Log.h"
#include "platform/peer/RunningApplications.h"
#include "platform/process/FoundProcess.h"
#include "platform/process/Process.h"
#include "platform/process/ProcessTable.h"
#include "platform/session/SessionEnvironment.h"
#include "platform/value/PropertyList.h"

namespace kavlo {

namespace {

constexpr std::size_t kMaxUserName = 256;
constexpr std::size_t kLockOutputLimit = 64 * 1024;

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        std::string item = text.substr(from, to - from);
        if (!item.empty()) out.push_back(std::move(item));
        from = to + 1;
    }
    return out;
}

std::optional<std::string> systemHomeOf(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

const std::string* stringIn(const Dictionary& info, std::string_view key) {
    auto it = info.find(key);
    return it == info.end() ? nullptr : it->second.asString();
}

std::optional<uid_t> uidOf(const std::string& userName) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

std::optional<std::int64_t> integerIn(const Dictionary& info, std::string_view key) {
    auto it = info.find(key);
    if (it == info.end() || !it->second.isInteger()) return std::nullopt;
    return it->second.asInteger();
}

}  // namespace

// One lock application this service started or took over, until its process has ended.
struct LockApplicationControl::Launch {
    std::string userName;
    uid_t uid = 0;
    pid_t pid = -1;
    // Set before the launch is shared, and never changed: one of the two.
    std::shared_ptr<Process> process;
    std::shared_ptr<FoundProcess> adopted;  // left running from before this service
    // Shows this service's block; one taken over is told it at the user's next lock.
    bool inStep = true;
    // Ended on purpose (stop, reconciliation): no pass is asked for when it goes.
    bool ending = false;
    std::vector<FoundProcess> stoppedBrowsers;

    // Through the pidfd: never a process that took over the pid.
    OptError signal(int sig) const {
        if (process) return process->signal(sig);
        if (adopted) return adopted->signal(sig);
        return Error::make(kPOSIXErrorDomain, ESRCH, "no lock application");
    }
    bool isRunning() const { return process ? !process->signal(0) : adopted && adopted->isRunning(); }
};

// The processes whose messages count, read on the bus thread before anything is parsed.
struct LockApplicationControl::Senders {
    Mutex mutex;
    std::map<pid_t, std::pair<uid_t, std::shared_ptr<const Launch>>> live GUARDED_BY(mutex);
    // Lock applications left from before, not taken over yet: their answer may take them over
    // (the queue checks the process itself).
    std::map<pid_t, uid_t> leftFromBefore GUARDED_BY(mutex);

    bool accepts(uid_t uid, pid_t pid) {
        std::shared_ptr<const Launch> launch;
        {
            MutexLock lock(mutex);
            if (auto left = leftFromBefore.find(pid); left != leftFromBefore.end() && left->second == uid) return true;
            auto it = live.find(pid);
            if (it == live.end() || it->second.first != uid) return false;
            launch = it->second.second;
        }
        // Until the process has ended its pid cannot pass to another process.
        return launch && launch->isRunning();
    }
};

LockApplicationSettings LockApplicationSettings::fromDeployment(const Deployment& deployment, LockLaunchForm form) {
    LockApplicationSettings s;
    s.form = form;
    std::string configured =
        form == LockLaunchForm::positional ? deployment.sorvelLockApplication() : deployment.lockApplication();
    if (auto resolved = deployment.resolve(configured)) {
        std::error_code ec;
        auto canonical = std::filesystem::weakly_canonical(*resolved, ec);
        s.executable = ec ? resolved->string() : canonical.string();
    } else {
        log::error("SCREENTIME: KAVLO_LOCK_APPLICATION is not an absolute path without \"..\": ", configured);
    }
    s.tokenConstant = deployment.secret(Deployment::kLockTokenConstant);
    s.uiHashPlaceholder = deployment.secret(Deployment::kUIHashPlaceholder);
    s.browsers = splitList(deployment.lockBrowsers());
    s.busAddress = deployment.dbusAddress();
    return s;
}

std::shared_ptr<LockApplicationControl> LockApplicationControl::create(LockApplicationSettings settings,
                                                                       Dependencies dependencies) {
    std::shared_ptr<LockApplicationControl> control(
        new LockApplicationControl(std::move(settings), std::move(dependencies)));
    // What runs now was left by an earlier run of the service (or started by hand before it).
    control->leftFromBefore_ = control->listLockProcesses();
    {
        MutexLock lock(control->senders_->mutex);
        for (const auto& listed : control->leftFromBefore_) control->senders_->leftFromBefore[listed.pid] = listed.uid;
    }
    control->observe();
    return control;
}

LockApplicationControl::LockApplicationControl(LockApplicationSettings settings, Dependencies dependencies)
    : settings_(std::move(settings)), deps_(std::move(dependencies)), senders_(std::make_shared<Senders>()) {
    if (!deps_.applications) deps_.applications = std::make_shared<RunningApplications>(settings_.procRoot);
    if (!deps_.sessionLeader) deps_.sessionLeader = [](uid_t uid) { return activeSessionLeader(uid); };
    if (!settings_.tokenConstant)
        log::error("SCREENTIME: missing secret ", Deployment::kLockTokenConstant,
                   ": the lock application is started and ended, but not told block changes, and its replies "
                   "are not taken");
}

LockApplicationControl::~LockApplicationControl() {
    if (deps_.notifications)
        for (auto token : observers_) deps_.notifications->removeObserver(token);
}

void LockApplicationControl::observe() {
    if (!deps_.notifications) return;
    std::weak_ptr<LockApplicationControl> weak = weak_from_this();
    auto senders = senders_;
    auto refused = refused_;
    auto filter = [senders, refused](uid_t uid, pid_t pid) {
        if (senders->accepts(uid, pid)) return true;
        log::warn("SCREENTIME: ignored a lock-application message from pid ", pid, " (uid ", uid,
                  "): not a lock application this service started");
        ++*refused;
        return false;
    };
    for (const char* name : {kHoraluxResponseNotification, kHoraluxTerminationNotification}) {
        observers_.push_back(deps_.notifications->addObserver(
            name, deps_.queue,
            [weak](const Notification& note) {
                if (auto self = weak.lock()) self->handleReply(note);
            },
            filter));
    }
    observers_.push_back(deps_.notifications->addObserver(
        kDashboardUIDUpdateNotification, deps_.queue,
        [weak](const Notification& note) {
            if (auto self = weak.lock()) self->handleDashboardClosed(note);
        },
        filter));
}

std::string LockApplicationControl::token(std::string_view a, std::string_view constant, std::string_view b) {
    std::string text;
    text.append(a).append("_").append(constant).append("_").append(b);
    return MD5String(text).value_or("");
}

std::string LockApplicationControl::handOver(const LockApplicationSettings& settings) {
    Dictionary info;
    if (settings.tokenConstant) info["TokenConstant"] = *settings.tokenConstant;
    if (settings.uiHashPlaceholder) info["UIHashPlaceholder"] = *settings.uiHashPlaceholder;
    // Whose requests count: this service's uid (root when installed).
    info["ServiceUID"] = static_cast<std::int64_t>(::geteuid());
    return PropertyList::toXML(Value(std::move(info)));
}

// ---- Start, update, stop ------------------------------------------------------------------------

void LockApplicationControl::start(const LockRequest& request, bool force) {
    KAVLO_ASSERT_ON(deps_.queue);
    auto it = records_.find(request.userName);
    if (it != records_.end() && !it->second->isRunning()) {
        // Ended, and its exit not handled yet: relaunch now rather than a pass later.
        records_.erase(it);
        it = records_.end();
    }
    if (it == records_.end()) {
        if (adoptLeftFromBefore(request.userName, request.uid)) it = records_.find(request.userName);
    }
    if (settings_.form == LockLaunchForm::positional) return startPositional(request, force, it);
    if (it != records_.end() && !it->second->inStep) {
        // Taken over: what it shows is the earlier run's; it is told this service's block.
        updateBlocker(request.userName, request.blockEnd, request.kind);
        it->second->inStep = true;
        currentKind_ = request.kind;
        currentEnd_ = request.blockEnd;
        return;
    }
    if (it == records_.end()) {
        currentKind_ = request.kind;
        currentEnd_ = request.blockEnd;
        launch(request, launchArguments(request, settings_.form));
        return;
    }
    if (force) {
        update(request.userName, request.blockEnd);
    } else if (currentKind_ && currentKind_ != request.kind) {
        updateBlocker(request.userName, request.blockEnd, request.kind);
        currentKind_ = request.kind;
        currentEnd_ = request.blockEnd;
    } else if (currentEnd_ && *currentEnd_ != request.blockEnd) {
        update(request.userName, request.blockEnd);
        currentEnd_ = request.blockEnd;
    }
    // Browsers started since the lock came up are held too.
    stopBrowsers(*it->second);
}

void LockApplicationControl::startPositional(const LockRequest& request, bool force,
                                             std::map<std::string, std::shared_ptr<Launch>>::iterator it) {
    const double length = request.lengthSeconds.value_or(0);
    if (it == records_.end()) {
        launch(request, launchArguments(request, settings_.form));
        return;
    }
    if (!it->second->inStep) {
        // Taken over: it is told this service's length.
        updateLength(request.userName, length);
        it->second->inStep = true;
    } else if (force) {
        updateLength(request.userName, length);
    }
    // Otherwise a running lock keeps the length it was given.
    stopBrowsers(*it->second);
}

std::string LockApplicationControl::lengthText(double seconds) {
    if (std::isfinite(seconds) && std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) {
        return std::to_string(static_cast<std::int64_t>(seconds));
    }
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, seconds);
    return std::string(text, end.ptr);
}

void LockApplicationControl::updateLength(const std::string& userName, double seconds) {
    KAVLO_ASSERT_ON(deps_.queue);
    if (!settings_.tokenConstant) return;
    const std::string text = lengthText(seconds);
    // A whole number of seconds goes as an integer, as the launch argument's text reads.
    const bool whole = text.find_first_not_of("-0123456789") == std::string::npos;
    Value duration = whole ? Value(static_cast<std::int64_t>(seconds)) : Value(seconds);
    postRequest(dict({{"command", "updateduration"},
                      {"username", userName},
                      {"newduration", std::move(duration)},
                      {"token", token(userName, *settings_.tokenConstant, text)}}));
}

std::vector<std::string> LockApplicationControl::launchArguments(const LockRequest& request, LockLaunchForm form) {
    if (form == LockLaunchForm::positional) {
        return {request.userName, std::to_string(request.uid), lengthText(request.lengthSeconds.value_or(0))};
    }
    std::vector<std::string> arguments = {"-u", request.userName, "-i", std::to_string(request.uid)};
    if (request.blockEnd >= 0) {
        arguments.push_back("-d");
        arguments.push_back(std::to_string(request.blockEnd));
    }
    if (request.dashboardToken) {
        arguments.push_back("-t");
        arguments.push_back(*request.dashboardToken);
    }
    if (request.kind) {
        arguments.push_back("-k");
        arguments.push_back(*request.kind);
    }
    return arguments;
}

void LockApplicationControl::launch(const LockRequest& request, std::vector<std::string> arguments) {
    ProcessOptions options;
    options.program = settings_.executable;
    options.arguments = std::move(arguments);
    options.environment = launchEnvironment(request.userName, request.uid);
    // Set only when it changes something: an unprivileged service cannot clear its groups.
    if (request.uid != ::geteuid()) options.uid = request.uid;
    if (options.uid && deps_.primaryGroup) options.gid = deps_.primaryGroup(*options.uid);
    options.workingDirectory = "/";
    options.outputLimit = kLockOutputLimit;
    options.input = handOver(settings_);

    auto launch = std::make_shared<Launch>();
    launch->userName = request.userName;
    launch->uid = request.uid;
    std::weak_ptr<LockApplicationControl> weak = weak_from_this();
    auto process = Process::start(std::move(options), deps_.queue, [weak, launch](ProcessResult result) {
        if (auto self = weak.lock()) self->lockEnded(launch, result);
    });
    launch->process = process;
    launch->pid = process->pid();
    if (launch->pid <= 0) return;  // the completion reports why; nothing is recorded
    {
        MutexLock lock(senders_->mutex);
        senders_->live[launch->pid] = {launch->uid, launch};
    }
    records_[request.userName] = launch;
    launches_[launch->pid] = launch;
    log::info("SCREENTIME: started the lock application for user ", request.userName, " (pid ", launch->pid, ")");
    stopBrowsers(*launch);
}

std::shared_ptr<LockApplicationControl::Launch> LockApplicationControl::adoptLeftFromBefore(const std::string& userName,
                                                                                            uid_t uid,
                                                                                            std::optional<pid_t> pid) {
    for (auto it = leftFromBefore_.begin(); it != leftFromBefore_.end(); ++it) {
        // Only the locked user's own: its real uid, which it cannot change.
        if (it->uid != uid || (pid && it->pid != *pid) || launches_.count(it->pid)) continue;
        // Still the process that was listed, held by a pidfd from here on.
        auto found = FoundProcess::open(it->pid, it->startTime, settings_.executable, settings_.procRoot);
        if (!found) continue;
        auto launch = std::make_shared<Launch>();
        launch->userName = userName;
        launch->uid = uid;
        launch->pid = it->pid;
        launch->adopted = std::make_shared<FoundProcess>(std::move(*found));
        launch->inStep = false;
        leftFromBefore_.erase(it);
        std::weak_ptr<LockApplicationControl> weak = weak_from_this();
        const bool watched = launch->adopted->whenEnded(deps_.queue, [weak, launch] {
            ProcessResult ended;
            ended.pid = launch->pid;
            if (auto self = weak.lock()) self->lockEnded(launch, ended);
        });
        if (!watched) {
            log::warn("SCREENTIME: cannot watch the lock application of user ", userName, " (pid ", launch->pid,
                      ") left from before; a new one is started");
            return nullptr;
        }
        {
            MutexLock lock(senders_->mutex);
            senders_->leftFromBefore.erase(launch->pid);
            senders_->live[launch->pid] = {launch->uid, launch};
        }
        records_[userName] = launch;
        launches_[launch->pid] = launch;
        log::info("SCREENTIME: took over the lock application of user ", userName, " (pid ", launch->pid,
                  ") left running from before");
        stopBrowsers(*launch);
        return launch;
    }
    return nullptr;
}

std::map<std::string, std::string> LockApplicationControl::launchEnvironment(const std::string& userName,
                                                                             uid_t uid) const {
    std::map<std::string, std::string> env;
    if (auto leader = deps_.sessionLeader(uid)) {
        if (auto image = readProcessEnvironment(*leader, settings_.procRoot)) env = displayVariables(*image, uid);
    }
    if (env.find("DISPLAY") == env.end() && env.find("WAYLAND_DISPLAY") == env.end())
        log::warn("SCREENTIME: no display found in the session of user ", userName,
                  "; the lock application starts without one");
    env["USER"] = userName;
    env["LOGNAME"] = userName;
    std::optional<std::string> home = deps_.homeOf ? deps_.homeOf(uid) : std::nullopt;
    if (!home) home = systemHomeOf(uid);
    env["HOME"] = home.value_or("/");
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    if (settings_.busAddress) env["KAVLO_DBUS_ADDRESS"] = *settings_.busAddress;
    return env;
}

void LockApplicationControl::lockEnded(const std::shared_ptr<Launch>& launch, const ProcessResult& result) {
    KAVLO_ASSERT_ON(deps_.queue);
    if (launch->pid <= 0) {
        log::error("SCREENTIME: could not start the lock application for user ", launch->userName, ": ",
                   result.error ? result.error->localizedDescription() : std::string("no process"));
        return;
    }
    {
        MutexLock lock(senders_->mutex);
        senders_->live.erase(launch->pid);
    }
    continueBrowsers(*launch);
    // A dashboard window that has gone is closed, whether or not its notice was read in time.
    closeDashboard(std::to_string(launch->uid));
    launches_.erase(launch->pid);
    auto it = records_.find(launch->userName);
    if (it != records_.end() && it->second == launch) records_.erase(it);
    // What it stopped itself stays stopped when it crashed; unless a successor holds the screen.
    bool successor = std::any_of(records_.begin(), records_.end(),
                                 [&](const auto& r) { return r.second->uid == launch->uid && r.second->isRunning(); });
    if (!successor) continueBrowsersOf(launch->uid);
    log::info("SCREENTIME: the lock application of user ", launch->userName, " (pid ", launch->pid, ") ended",
              result.terminationSignal ? log::cat(" by signal ", result.terminationSignal) : std::string());
    if (!launch->ending && deps_.requestPass) deps_.requestPass();
}

void LockApplicationControl::update(const std::string& userName, std::int64_t blockEnd) {
    KAVLO_ASSERT_ON(deps_.queue);
    if (!settings_.tokenConstant) return;
    postRequest(dict({{"command", "updateduration"},
                      {"username", userName},
                      {"newduration", blockEnd},
                      {"token", token(userName, *settings_.tokenConstant, std::to_string(blockEnd))}}));
}

void LockApplicationControl::updateBlocker(const std::string& userName, std::int64_t blockEnd,
                                           const std::optional<std::string>& kind) {
    KAVLO_ASSERT_ON(deps_.queue);
    if (!settings_.tokenConstant) return;
    Dictionary info = dict({{"command", "updateblocker"},
                            {"username", userName},
                            {"newduration", blockEnd},
                            {"token", token(userName, *settings_.tokenConstant, std::to_string(blockEnd))}});
    if (kind) info["type"] = *kind;
    postRequest(std::move(info));
}

void LockApplicationControl::requestAllTheHoraluxApplications() { postRequest(dict({{"command", "refresh"}})); }

void LockApplicationControl::postRequest(Dictionary userInfo) {
    if (deps_.notifications) deps_.notifications->post(kHoraluxRequestNotification, {}, userInfo);
}

void LockApplicationControl::stop(const std::string& userName, uid_t uid) {
    KAVLO_ASSERT_ON(deps_.queue);
    auto it = records_.find(userName);
    if (it != records_.end()) {
        auto launch = it->second;
        records_.erase(it);
        launch->ending = true;
        if (auto err = launch->signal(SIGKILL))
            log::debug("SCREENTIME: the lock application of ", userName, " had ended: ", err->localizedDescription());
        continueBrowsers(*launch);
        log::info("SCREENTIME: ended the lock application of user ", userName, " (pid ", launch->pid, ")");
    }
    // One left from before a restart of the service, or started by hand, would hold the screen.
    for (const auto& listed : listLockProcesses())
        if (listed.uid == uid) endListed(listed);
    continueBrowsersOf(uid);
}

bool LockApplicationControl::isRunning(const std::string& userName) const {
    KAVLO_ASSERT_ON(deps_.queue);
    auto it = records_.find(userName);
    return it != records_.end() && it->second->isRunning();
}

std::optional<pid_t> LockApplicationControl::pidFor(const std::string& userName) const {
    KAVLO_ASSERT_ON(deps_.queue);
    auto it = records_.find(userName);
    if (it == records_.end()) return std::nullopt;
    return it->second->pid;
}

void LockApplicationControl::clearCurrentBlock() {
    KAVLO_ASSERT_ON(deps_.queue);
    currentKind_.reset();
    currentEnd_.reset();
}

std::optional<std::string> LockApplicationControl::currentBlockScreenActive() const {
    KAVLO_ASSERT_ON(deps_.queue);
    return currentKind_;
}

std::optional<std::int64_t> LockApplicationControl::currentBlockDuration() const {
    KAVLO_ASSERT_ON(deps_.queue);
    return currentEnd_;
}

// ---- Finding and ending lock applications -------------------------------------------------------

std::vector<LockApplicationControl::Listed> LockApplicationControl::listLockProcesses() const {
    std::vector<Listed> out;
    if (settings_.executable.empty()) return out;
    ProcessTable table(settings_.procRoot);
    for (pid_t pid : table.allPids()) {
        if (table.executablePath(pid) != settings_.executable) continue;
        auto info = table.lookup(pid);
        if (!info || info->executableDeleted || info->executablePath != settings_.executable) continue;
        out.push_back({pid, info->uid, info->startTime, *info->executablePath});
    }
    return out;
}

std::map<uid_t, std::vector<pid_t>> LockApplicationControl::listHoraluxApps() const {
    std::map<uid_t, std::vector<pid_t>> out;
    for (const auto& listed : listLockProcesses()) out[listed.uid].push_back(listed.pid);
    return out;
}

void LockApplicationControl::endListed(const Listed& listed) {
    if (auto it = launches_.find(listed.pid); it != launches_.end()) {
        if (it->second->ending) return;  // already on its way out
        it->second->ending = true;
        it->second->signal(SIGKILL);
    } else if (auto found =
                   FoundProcess::open(listed.pid, listed.startTime, settings_.executable, settings_.procRoot)) {
        found->signal(SIGKILL);
    } else {
        return;
    }
    log::info("SCREENTIME: ended a second lock application (pid ", listed.pid, ", uid ", listed.uid, ")");
}

void LockApplicationControl::reconcile() {
    KAVLO_ASSERT_ON(deps_.queue);
    // By the process's real uid, which it cannot change, not by the "-u" of its arguments.
    std::map<uid_t, std::vector<Listed>> byUid;
    for (const auto& listed : listLockProcesses()) byUid[listed.uid].push_back(listed);
    for (const auto& [uid, listed] : byUid) {
        pid_t keep = listed.front().pid;
        for (const auto& [user, launch] : records_)
            if (launch->uid == uid && launch->isRunning()) keep = launch->pid;
        for (const auto& l : listed)
            if (l.pid != keep) endListed(l);
    }
}

// ---- Browsers -----------------------------------------------------------------------------------

std::vector<LockApplicationControl::Listed> LockApplicationControl::browsersOf(uid_t uid) const {
    std::vector<Listed> out;
    if (settings_.browsers.empty()) return out;
    ProcessTable table(settings_.procRoot);
    for (pid_t pid : table.pidsOfUser(uid)) {
        auto identity = deps_.applications->identifierForPid(pid);
        if (!identity ||
            std::find(settings_.browsers.begin(), settings_.browsers.end(), *identity) == settings_.browsers.end())
            continue;
        auto info = table.lookup(pid);
        if (info && info->executablePath) out.push_back({pid, uid, info->startTime, *info->executablePath});
    }
    return out;
}

void LockApplicationControl::stopBrowsers(Launch& launch) {
    for (const auto& browser : browsersOf(launch.uid)) {
        bool held = std::any_of(launch.stoppedBrowsers.begin(), launch.stoppedBrowsers.end(), [&](const auto& p) {
            return p.pid() == browser.pid && p.startTime() == browser.startTime;
        });
        if (held) continue;
        auto found = FoundProcess::open(browser.pid, browser.startTime, browser.executable, settings_.procRoot);
        if (!found || found->signal(SIGSTOP)) continue;
        launch.stoppedBrowsers.push_back(std::move(*found));
    }
}

void LockApplicationControl::continueBrowsers(Launch& launch) {
    for (const auto& browser : launch.stoppedBrowsers) browser.signal(SIGCONT);
    launch.stoppedBrowsers.clear();
}

// The lock application stops them itself too; whatever it held is let go.
void LockApplicationControl::continueBrowsersOf(uid_t uid) {
    for (const auto& browser : browsersOf(uid))
        if (auto found = FoundProcess::open(browser.pid, browser.startTime, browser.executable, settings_.procRoot))
            found->signal(SIGCONT);
}

// ---- Replies ------------------------------------------------------------------------------------

void LockApplicationControl::refuse() { ++*refused_; }

std::shared_ptr<LockApplicationControl::Launch> LockApplicationControl::senderLaunch(const Notification& note,
                                                                                     const char* what) {
    auto it = launches_.find(note.senderPid);
    if (it != launches_.end() && it->second->uid == note.senderUid && it->second->isRunning() &&
        ProcessTable(settings_.procRoot).executablePath(note.senderPid) == settings_.executable)
        return it->second;
    log::warn("SCREENTIME: ignored ", what, " from pid ", note.senderPid, " (uid ", note.senderUid,
              "): not a lock application this service started");
    refuse();
    return nullptr;
}

void LockApplicationControl::handleReply(const Notification& note) {
    KAVLO_ASSERT_ON(deps_.queue);
    const Dictionary* info = note.userInfo.asDictionary();
    if (!info || !settings_.tokenConstant) return refuse();
    auto pid = integerIn(*info, "PID");
    auto origPid = integerIn(*info, "OrigPID");
    const std::string* userName = stringIn(*info, "UserName");
    const std::string* received = stringIn(*info, "Token");
    std::string expected =
        token(pid ? std::to_string(*pid) : std::string(), *settings_.tokenConstant, userName ? *userName : "");
    if (!received || *received != expected) {
        log::warn("SCREENTIME: Got pid with invalid token");
        return refuse();
    }
    if (!pid || !userName || userName->empty() || userName->size() > kMaxUserName) return refuse();
    if (*pid != 0 && *pid == note.senderPid && !launches_.count(note.senderPid) && !isRunning(*userName) &&
        uidOf(*userName) == std::optional<uid_t>(note.senderUid)) {
        // The answer to "refresh" of one left from before: its user has no other lock.
        adoptLeftFromBefore(*userName, note.senderUid, note.senderPid);
    }
    auto launch = senderLaunch(note, note.name.c_str());
    if (!launch) return;
    // A lock application speaks for itself and its own user only.
    if (launch->userName != *userName) {
        log::warn("SCREENTIME: ignored ", note.name, " of pid ", note.senderPid, ": it names another user");
        return refuse();
    }
    auto it = records_.find(*userName);
    if (*pid != 0) {
        if (*pid != note.senderPid) {
            log::warn("SCREENTIME: ignored a response of pid ", note.senderPid, " that names another process");
            return refuse();
        }
        if (it != records_.end() && it->second != launch) {
            // Another of our launches for the user: the stale one goes, through its own pidfd.
            it->second->ending = true;
            it->second->signal(SIGKILL);
        }
        records_[*userName] = launch;
    } else {
        if (!origPid || *origPid != note.senderPid) {
            log::warn("SCREENTIME: ignored a termination of pid ", note.senderPid, " that names another process");
            return refuse();
        }
        if (it != records_.end() && it->second == launch) {
            records_.erase(it);
            if (deps_.requestPass) deps_.requestPass();
        }
    }
    ++*accepted_;
}

void LockApplicationControl::handleDashboardClosed(const Notification& note) {
    KAVLO_ASSERT_ON(deps_.queue);
    const Dictionary* info = note.userInfo.asDictionary();
    const std::string* uid = info ? stringIn(*info, "UID") : nullptr;
    if (!uid) return refuse();
    auto launch = senderLaunch(note, kDashboardUIDUpdateNotification);
    if (!launch) return;
    if (*uid == "0") return;
    // Only the dashboard of the sender's own user.
    if (*uid != std::to_string(launch->uid)) return refuse();
    closeDashboard(*uid);
    ++*accepted_;
}

// ---- Dashboard ----------------------------------------------------------------------------------

void LockApplicationControl::setDashboardOpen(const std::string& uid) {
    MutexLock lock(dashboardMutex_);
    dashboards_.insert(uid);
}

bool LockApplicationControl::isDashboardOpen(const std::string& uid) const {
    MutexLock lock(dashboardMutex_);
    return dashboards_.count(uid) > 0;
}

void LockApplicationControl::closeDashboard(const std::string& uid) {
    MutexLock lock(dashboardMutex_);
    dashboards_.erase(uid);
}

void LockApplicationControl::closeAllDashboards() {
    MutexLock lock(dashboardMutex_);
    dashboards_.clear();
}

}  // namespace kavlo
