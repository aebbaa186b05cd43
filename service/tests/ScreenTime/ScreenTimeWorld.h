#pragma once

// One child, "kid", mapped to the console user "alice" (uid 1000) of a fake console, with fakes
// for the lock control, the login session, the upload and a DRM folder of its own, all on a
// ManualClock. A pass is run by requesting it and draining the controller's queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/DailyScreenTime.h"
#include "service/KavloService/ScreenTime/ScreenTime.h"
#include "service/KavloService/WebServices/WebServices.h"
#include "service/tests/support/AccountWorld.h"
#include "tests/doubles/FakeConsoleUser.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

inline constexpr uid_t kChildUid = 1000;
inline constexpr const char* kChildUser = "alice";
inline constexpr const char* kKid = "kid";

struct LockCall {
    std::string what;  // "start" or "stop"
    std::string user;
    std::string kind;
    std::int64_t blockEnd = 0;
    std::optional<std::string> token;
    bool force = false;
};

class FakeLockControl : public LockControl {
public:
    void start(const LockRequest& request, bool force) override {
        std::lock_guard lock(mutex);
        calls.push_back(
            {"start", request.userName, request.kind.value_or(""), request.blockEnd, request.dashboardToken, force});
        running = true;
    }
    void update(const std::string&, std::int64_t) override {}
    void updateBlocker(const std::string&, std::int64_t, const std::optional<std::string>&) override {}
    void stop(const std::string& userName, uid_t) override {
        std::lock_guard lock(mutex);
        calls.push_back({"stop", userName, "", 0, std::nullopt, false});
        running = false;
    }
    void reconcile() override {}
    bool isRunning(const std::string&) const override {
        std::lock_guard lock(mutex);
        return running;
    }
    void clearCurrentBlock() override {}
    void setDashboardOpen(const std::string& uid) override {
        std::lock_guard lock(mutex);
        dashboards.insert(uid);
    }
    bool isDashboardOpen(const std::string& uid) const override {
        std::lock_guard lock(mutex);
        return dashboards.count(uid) != 0;
    }
    void closeDashboard(const std::string& uid) override {
        std::lock_guard lock(mutex);
        dashboards.erase(uid);
    }
    void closeAllDashboards() override {
        std::lock_guard lock(mutex);
        dashboards.clear();
    }
    std::vector<LockCall> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    mutable std::mutex mutex;
    std::vector<LockCall> calls;
    std::set<std::string> dashboards;
    bool running = false;
};

class FakeSessions : public LoginSessions {
public:
    OptError start(ExecutorPtr, LoginSessionHandlers) override { return std::nullopt; }
    void stop() override {}
    std::optional<LoginSessionInfo> activeSession(OptError*) override {
        LoginSessionInfo session;
        session.id = "1";
        session.path = "/s/1";
        session.uid = kChildUid;
        return session;
    }
    std::optional<bool> hasProcessOfUserInActiveSession(uid_t) override { return present.load(); }
    std::atomic<bool> present{true};
};

// Letters of a day: 'f' except the runs given as {from, to (exclusive), letter}.
struct Run {
    int from;
    int to;
    char letter;
    const char* uuid = nullptr;
};

inline DailyScreenTimePtr dayTable(const std::vector<Run>& runs) {
    Data letters(DailyScreenTime::kMinutesPerDay, DailyScreenTime::kFreeTime);
    std::vector<std::string> uuids(DailyScreenTime::kMinutesPerDay, DailyScreenTime::kFreeTimeUUID);
    for (const Run& r : runs) {
        for (int m = r.from; m < r.to; ++m) {
            letters[static_cast<std::size_t>(m)] = static_cast<std::uint8_t>(r.letter);
            uuids[static_cast<std::size_t>(m)] = r.uuid ? r.uuid : std::string("sch-") + r.letter;
        }
    }
    auto table = std::make_shared<DailyScreenTime>();
    table->setMinOfDayData(std::move(letters));
    table->setUuidMinOfDayData(std::move(uuids));
    return table;
}

// A week of one day's dictionary: "weekDay" 1 to 7, the free time and the schedules' limits.
inline Array weekPlan(const std::string& freetime, const Dictionary& schedules = {}) {
    Array plan;
    for (int d = 1; d <= 7; ++d) {
        Dictionary day{
            {"weekDay", std::to_string(d)}, {"freetime", freetime}, {"updated_freetime", "-1"}, {"mode", "normal"}};
        for (const auto& [k, v] : schedules) day[k] = v;
        plan.emplace_back(std::move(day));
    }
    return plan;
}

struct ScreenTimeWorld {
    TempRoot root;
    std::shared_ptr<ManualClock> clock;
    FilterAccountWorld account;
    std::shared_ptr<KavloProfile> profile = makeProfile(kKid, "token");
    std::shared_ptr<FakeConsoleUser> console = std::make_shared<FakeConsoleUser>();
    std::shared_ptr<FakeLockControl> lock = std::make_shared<FakeLockControl>();
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
    std::filesystem::path drm;
    std::shared_ptr<ScreenTime> st;

    struct Upload {
        Array items;
        std::string child;
        std::function<void(std::optional<Value>, OptError)> completion;
    };
    std::mutex uploadMutex;
    std::vector<Upload> uploads;

    // Without `withUpload` the usage goes through `webservices`.
    explicit ScreenTimeWorld(bool withUpload = true, std::shared_ptr<ManualClock> givenClock = nullptr,
                             std::shared_ptr<WebServices> webservices = nullptr)
        : clock(givenClock ? std::move(givenClock)
                           : std::make_shared<ManualClock>(LocalTime::unixFromLocal(2026, 3, 10, 12, 0))),
          account(makeFilterAccountWorld(openStore(root, clock), std::make_shared<FakeDeviceInfo>(), clock, "dev-1",
                                         "filter.test")) {
        account.user->setProfiles(KavloUser::ProfileStore{{kKid, profile}});
        account.user->setMacUserProfileMap(KavloUser::UidMap{{kChildUid, kKid}});
        account.user->setEmail(std::string(kParentEmailForScreenTime));
        profile->setName(std::string("Kid"));
        drm = root.path() / "drm";
        setDisplay(true);
        ScreenTimeOptions o;
        o.clock = clock;
        o.consoleUser = console;
        o.sessions = sessions;
        o.display = std::make_shared<DisplayPower>(drm.string());
        o.lockControl = lock;
        if (withUpload) {
            o.upload = [this](Array items, std::string child, std::string,
                              std::function<void(std::optional<Value>, OptError)> done) {
                std::lock_guard l(uploadMutex);
                uploads.push_back({std::move(items), std::move(child), std::move(done)});
            };
        }
        st = ScreenTime::create(account.user, std::move(webservices), account.store, std::move(o));
        drain();
        // The user comes to the console after the first pass, so each test sets its plan first.
        console->setCurrent(ConsoleUserInfo{kChildUser, kChildUid}, false);
        lock->take();
    }
    ~ScreenTimeWorld() { st.reset(); }

    static constexpr const char* kParentEmailForScreenTime = "parent@example.com";

    void setDisplay(bool on) {
        std::filesystem::create_directories(drm / "card0-HDMI-A-1");
        std::ofstream(drm / "card0-HDMI-A-1" / "status") << "connected\n";
        std::ofstream(drm / "card0-HDMI-A-1" / "dpms") << (on ? "On\n" : "Off\n");
    }
    void sameTableEveryDay(const DailyScreenTimePtr& table) {
        profile->setDailyScTimes(KavloProfile::DailyScreenTimes(7, table));
    }
    void at(int hour, int minute, int year = 2026, int month = 3, int day = 10) {
        clock->setWallTime(LocalTime::unixFromLocal(year, month, day, hour, minute));
    }
    void drain() {
        st->taskQueue()->sync([] {});
    }
    // One pass, and what it told the lock control.
    std::vector<LockCall> pass(bool update = false) {
        st->configureForUserUpdate(update);
        drain();
        drain();  // a pass the pass asked for
        return lock->take();
    }
    double freetime() const { return st->allowanceFor(kKid, "freetime").value_or(-1); }
    std::size_t uploadCount() {
        std::lock_guard l(uploadMutex);
        return uploads.size();
    }
    Upload upload(std::size_t i) {
        std::lock_guard l(uploadMutex);
        return uploads.at(i);
    }
};

}  // namespace kavlo::test
