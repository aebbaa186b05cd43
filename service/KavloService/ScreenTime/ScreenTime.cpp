#include "service/KavloService/ScreenTime/ScreenTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/URL.h"
#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/ValueReading.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo {

namespace {

constexpr const char* kFreetimeSlot = "freetime";

// Leading decimal number of a text, as the server's texts are read; 0 when none.
double leadingNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    (void)end;
    return ec == std::errc() && std::isfinite(value) ? value : 0;
}

double numberOf(const Value* value) {
    if (!value) return 0;
    if (value->isNumber()) return value->asNumber().value_or(0);
    if (const std::string* text = value->asString()) return leadingNumber(*text);
    return 0;
}

// A number, or a text that is one number and nothing else; none otherwise.
std::optional<double> strictNumber(const Value* value) {
    if (!value || value->isBool()) return std::nullopt;
    if (value->isNumber()) {
        auto n = value->asNumber();
        if (n && std::isfinite(*n)) return n;
        return std::nullopt;
    }
    const std::string* text = value->asString();
    if (!text || text->empty()) return std::nullopt;
    double n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(n)) return std::nullopt;
    return n;
}

int dayKey(const LocalDateTime& parts) { return parts.year * 10000 + parts.month * 100 + parts.day; }

// Position of the weekday's dictionary in the plan: the one whose "weekDay" names it; a plan of
// seven without any "weekDay" is read by position.
std::optional<std::size_t> weekdayPosition(const Array& plan, int weekday) {
    bool anyNamed = false;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Value* named = plan[i].find("weekDay");
        if (!named) continue;
        anyNamed = true;
        if (integerValue(*named) == weekday && textValue(named) == std::to_string(weekday)) return i;
    }
    if (!anyNamed && plan.size() == 7) return static_cast<std::size_t>(weekday - 1);
    return std::nullopt;
}

// The dashboard token: the last path part of the profile's dashboard address.
std::optional<std::string> lastPathComponent(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    auto parsed = URL::parse(*url);
    if (!parsed) return std::nullopt;
    return parsed->lastPathComponent();
}

}  // namespace

ScreenTime::ScreenTime(std::shared_ptr<KavloUser> user, std::shared_ptr<AccountBackend> webservices,
                       std::shared_ptr<PersistentData> persistentData, ScreenTimeOptions options)
    : user_(std::move(user)),
      webservices_(std::move(webservices)),
      persistentData_(std::move(persistentData)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : Clock::system()),
      taskQueue_(DispatchQueue::create("screenTimeQueue")) {
    MutexLock lock(mutex_);
    lockControl_ = options_.lockControl;
}

std::shared_ptr<ScreenTime> ScreenTime::create(std::shared_ptr<KavloUser> user,
                                               std::shared_ptr<AccountBackend> webservices,
                                               std::shared_ptr<PersistentData> persistentData,
                                               ScreenTimeOptions options) {
    auto screenTime = std::make_shared<ScreenTime>(std::move(user), std::move(webservices), std::move(persistentData),
                                                   std::move(options));
    screenTime->startSessionWatch();
    screenTime->updateData();
    return screenTime;
}

ScreenTime::~ScreenTime() {
    if (options_.sessions) options_.sessions->stop();
    if (uploadTimer_) uploadTimer_->cancel();
    taskQueue_->shutdown();
}

void ScreenTime::startSessionWatch() {
    if (!options_.sessions) {
        logOnce(noSessionsLogged_, "SCREENTIME: no login sessions; the screen counts as on and unlocked");
        return;
    }
    std::weak_ptr<ScreenTime> weak = weak_from_this();
    LoginSessionHandlers handlers;
    handlers.activeSessionChanged = [weak] {
        auto self = weak.lock();
        if (!self) return;
        const bool someone = self->options_.consoleUser && self->options_.consoleUser->current();
        if (someone) self->didUserSwitchIn();
        else self->didUserSwitchOut();
    };
    handlers.lockChanged = [weak](bool locked) {
        auto self = weak.lock();
        if (!self) return;
        if (locked) self->didLockScreen();
        else self->didUnlockScreen();
    };
    handlers.prepareForSleep = [weak](bool starting) {
        auto self = weak.lock();
        if (!self) return;
        if (starting) self->willScreenSleep();
        else self->didScreenWake();
    };
    if (OptError error = options_.sessions->start(taskQueue_, std::move(handlers))) {
        logOnce(noSessionsLogged_,
                "SCREENTIME: no logind (" + error->localizedDescription() + "); the screen counts as on and unlocked");
        return;
    }
    OptError error;
    if (auto session = options_.sessions->activeSession(&error)) screenLocked_ = session->lockedHint;
}

void ScreenTime::logOnce(std::atomic<bool>& flag, const std::string& text) {
    if (!flag.exchange(true)) log::warn(text);
}

// --- Requests and the scheduler ------------------------------------------------------------

void ScreenTime::configureForUserUpdate(bool update) {
    std::weak_ptr<ScreenTime> weak = weak_from_this();
    taskQueue_->post([weak, update] {
        if (auto self = weak.lock()) self->evaluate(update);
    });
    lastSyncTime_ = clock_->absoluteNow();
    RequestUpdateBlock block;
    {
        MutexLock lock(mutex_);
        block = syncUpdate_;
    }
    if (block) block(this);
}

void ScreenTime::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(mutex_);
    syncUpdate_ = std::move(block);
}

double ScreenTime::nextSyncInterval() {
    const double interval = loginInProgress_.load() ? kLoginSyncInterval : kSyncInterval;
    const double now = clock_->absoluteNow();
    const double due = lastSyncTime_.load() + interval;
    return now >= due ? 0 : due - now;
}

void ScreenTime::sync() {
    configureForUserUpdate(false);
    sendScreenTimeUsageToWebservice(0);
}

void ScreenTime::performOnTaskQueue(Task task) { taskQueue_->post(std::move(task)); }

void ScreenTime::launchDashboard() {
    std::weak_ptr<ScreenTime> weak = weak_from_this();
    taskQueue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        const std::optional<ConsoleUserInfo> console =
            self->options_.consoleUser ? self->options_.consoleUser->current() : std::nullopt;
        if (!console) return;
        const KavloProfilePtr profile = self->user_ ? self->user_->kavloProfileForUID(console->uid) : nullptr;
        if (!profile || !profile->identifier()) return;
        std::shared_ptr<LockControl> lock;
        {
            MutexLock guard(self->mutex_);
            lock = self->lockControl_;
        }
        if (!lock) return;
        lock->setDashboardOpen(std::to_string(console->uid));
        lock->reconcile();
        LockRequest request;
        request.userName = console->name;
        request.uid = console->uid;
        request.dashboardToken = lastPathComponent(profile->dashboardURL());
        lock->start(request, false);
    });
}

void ScreenTime::setLockControl(std::shared_ptr<LockControl> lockControl) {
    const bool attached = lockControl != nullptr;
    {
        MutexLock lock(mutex_);
        lockControl_ = std::move(lockControl);
    }
    if (attached) configureForUserUpdate(false);
}

// --- Session events --------------------------------------------------------------------------

void ScreenTime::didUserSwitchIn() {
    log::info("SCREENTIME: didUserSwitchIn");
    configureForUserUpdate(false);
    screenLocked_ = false;
}

void ScreenTime::didUserSwitchOut() {
    log::info("SCREENTIME: didUserSwitchOut");
    configureForUserUpdate(false);
}

void ScreenTime::didLockScreen() {
    log::info("SCREENTIME: didLockScreen");
    screenLocked_ = true;
}

void ScreenTime::didUnlockScreen() {
    log::info("SCREENTIME: didUnlockScreen");
    screenLocked_ = false;
    screenSleep_ = false;
}

void ScreenTime::didScreenSleep() {
    log::info("SCREENTIME: didScreenSleep");
    screenSleep_ = true;
}

void ScreenTime::willScreenSleep() {
    log::info("SCREENTIME: willScreenSleep");
    std::shared_ptr<LockControl> lock;
    {
        MutexLock guard(mutex_);
        lock = lockControl_;
    }
    if (lock) lock->closeAllDashboards();
    screenSleep_ = true;
}

void ScreenTime::didScreenWake() {
    log::info("SCREENTIME: didScreenWake");
    screenSleep_ = false;
}

bool ScreenTime::isDashboardLaunched(uid_t uid) const {
    std::shared_ptr<LockControl> lock;
    {
        MutexLock guard(mutex_);
        lock = lockControl_;
    }
    return lock && lock->isDashboardOpen(std::to_string(uid));
}

// --- The minute plan ---------------------------------------------------------------------

ScreenTime::MinutePlan ScreenTime::minutePlan(const Data& letters, int minute) {
    constexpr int kDay = DailyScreenTime::kMinutesPerDay;
    MinutePlan plan;
    if (letters.size() != static_cast<std::size_t>(kDay) || minute < 0 || minute >= kDay) return plan;
    const auto at = [&letters](int m) { return letters[static_cast<std::size_t>(m)]; };
    plan.letter = at(minute);
    const auto runEnd = [&](int from) {
        int m = from;
        while (m < kDay && at(m) == plan.letter) ++m;
        return m;
    };
    int from = minute;
    if (plan.letter == DailyScreenTime::kSleep && at(kDay - 1) == plan.letter && at(0) == plan.letter) {
        // The night crosses midnight: its evening and morning parts end where the morning ends.
        // Another night run of the day keeps its own end.
        const int morningEnd = runEnd(0);
        int eveningStart = kDay - 1;
        while (eveningStart > 0 && at(eveningStart - 1) == plan.letter) --eveningStart;
        if (minute < morningEnd || minute >= eveningStart) from = 0;
    }
    plan.blockEnd = runEnd(from);
    return plan;
}

// --- The evaluation pass ------------------------------------------------------------------

void ScreenTime::cleanupRemovedProfiles() {
    const std::vector<KavloProfilePtr> profiles = user_ ? user_->allKavloProfiles() : std::vector<KavloProfilePtr>{};
    if (profiles.empty()) return;
    std::set<std::string> identifiers;
    for (const auto& p : profiles) {
        if (auto id = p->identifier()) identifiers.insert(*id);
    }
    MutexLock lock(mutex_);
    for (auto it = stUsage_.begin(); it != stUsage_.end();) {
        it = identifiers.count(it->first) ? std::next(it) : stUsage_.erase(it);
    }
}

bool ScreenTime::guiPresent(uid_t uid) {
    if (!options_.sessions) return true;
    if (auto present = options_.sessions->hasProcessOfUserInActiveSession(uid)) return *present;
    logOnce(noSessionsLogged_, "SCREENTIME: logind cannot be asked; the console user counts as present");
    return true;
}

bool ScreenTime::screenCounts() {
    if (screenSleep_.load() || screenLocked_.load()) return false;
    std::optional<bool> off;
    if (options_.display) off = options_.display->displayOff();
    if (!off) {
        logOnce(noDisplayLogged_, "SCREENTIME: no display power information; the display counts as on");
        return true;
    }
    return !*off;
}

ScreenTime::SlotUsage* ScreenTime::slotLocked(const std::string& profileId, const std::string& slot) const {
    auto p = stUsage_.find(profileId);
    if (p == stUsage_.end()) return nullptr;
    if (slot == kFreetimeSlot) return p->second.freetimeInitialised ? &p->second.freetime : nullptr;
    auto s = p->second.schedules.find(slot);
    return s == p->second.schedules.end() ? nullptr : &s->second;
}

std::optional<ConsoleUserInfo> ScreenTime::consoleUser() const {
    return options_.consoleUser ? options_.consoleUser->current() : std::nullopt;
}

std::shared_ptr<LockControl> ScreenTime::lockControl() const {
    MutexLock guard(mutex_);
    return lockControl_;
}

void ScreenTime::waitForUserSession() {
    loginInProgress_ = true;
    RequestUpdateBlock block;
    {
        MutexLock guard(mutex_);
        block = syncUpdate_;
    }
    if (block) block(this);
}

void ScreenTime::evaluate(bool update) {
    if (options_.evaluation) return options_.evaluation(*this, update);
    if (update) cleanupRemovedProfiles();
    const std::optional<ConsoleUserInfo> console =
        options_.consoleUser ? options_.consoleUser->current() : std::nullopt;
    if (!console) return;
    const std::string& userName = console->name;
    const uid_t uid = console->uid;
    const KavloProfilePtr profile = user_ ? user_->kavloProfileForUID(uid) : nullptr;

    loginInProgress_ = false;
    std::shared_ptr<LockControl> lock;
    {
        MutexLock guard(mutex_);
        lock = lockControl_;
    }
    if (!lock && !options_.lockControlAttachedLater)
        logOnce(noLockControlLogged_, "SCREENTIME: no lock program control; nothing is locked");
    if (lock) lock->reconcile();

    if (!profile || !profile->identifier()) {
        log::info("SCREENTIME: No Mapped Profile");
        if (lock && lock->isRunning(userName)) lock->stop(userName, uid);
        return;
    }
    const std::string id = *profile->identifier();

    const double now = clock_->wallNow();
    const LocalDateTime parts = LocalTime::partsAtUnix(now);
    const int weekday = parts.weekday;
    const int minute = parts.hour * 60 + parts.minute;
    const int today = dayKey(parts);
    const double toMidnight = LocalTime::nextMidnightUnix(now) - now;

    Array plan = profile->dailySchedulesInformation();
    const std::optional<std::size_t> dayAt = weekdayPosition(plan, weekday);
    Value* day = dayAt && *dayAt < plan.size() ? &plan[*dayAt] : nullptr;
    bool planChanged = false;

    // Vacation.
    bool vacation = false;
    double vacationAllowance = 0;
    std::optional<Dictionary> vacationMode = profile->vacationMode();
    if (vacationMode) {
        const Value v(*vacationMode);
        const std::string endType = textValue(v.find("end_type"));
        vacationAllowance = numberOf(v.find("time_limit"));
        if (endType == "auto") {
            if (now > numberOf(v.find("end_time"))) {
                profile->setVacationMode(std::nullopt);
                MutexLock guard(mutex_);
                currentVacationModeStatusAndProfileIdMapping_.erase(id);
            } else {
                vacation = true;
            }
        } else if (endType == "manual") {
            vacation = true;
        }
    }

    // Letter, slot and block end of this minute. A profile without weekday tables has free
    // time until midnight.
    MinutePlan minutePlanNow;
    std::string scheduleUUID;
    bool blocked = false;
    if (!vacation) {
        const KavloProfile::DailyScreenTimes tables = profile->dailyScTimes();
        // The tables stand by weekday, Sunday first.
        const auto position = static_cast<std::size_t>(weekday - 1);
        if (position < tables.size() && tables[position]) {
            minutePlanNow = minutePlan(tables[position]->minOfDay(), minute);
            scheduleUUID = tables[position]->uuidMinOfDayAt(minute).value_or(kFreetimeSlot);
        }
        blocked = minutePlanNow.letter == DailyScreenTime::kSleep || minutePlanNow.letter == DailyScreenTime::kClosed;
    }
    const std::uint8_t letter = minutePlanNow.letter;
    std::int64_t blockEnd = minutePlanNow.blockEnd;
    const std::string slot = letter == DailyScreenTime::kFreeTime ? std::string(kFreetimeSlot) : scheduleUUID;

    const auto dayFreetime = [&]() -> std::optional<double> {
        if (!day) return std::nullopt;
        return numberOf(day->find("freetime"));
    };
    // A new "updated_freetime" of the day, used once.
    const auto takeUpdatedFreetime = [&]() -> std::optional<double> {
        if (!day) return std::nullopt;
        const Value* updated = day->find("updated_freetime");
        if (!updated || textValue(updated) == "-1") return std::nullopt;
        const double value = numberOf(updated);
        (*day)["updated_freetime"] = Value("-1");
        planChanged = true;
        return value;
    };

    double allowed = 0;
    std::shared_ptr<ScreenTimeUsage> usage;
    {
        MutexLock guard(mutex_);
        currentScheduleToBeUpdatedAndProfileIdMapping_[id] = slot;
        ProfileUsage& entry = stUsage_[id];
        SlotUsage* current = nullptr;
        if (letter == DailyScreenTime::kFreeTime) {
            current = &entry.freetime;
            allowed = current->allowed;
            if (!entry.freetimeInitialised) {
                if (vacation) {
                    allowed = vacationAllowance;
                    currentVacationModeStatusAndProfileIdMapping_[id] = vacationAllowance;
                } else {
                    if (auto updated = takeUpdatedFreetime()) allowed = *updated;
                    else allowed = dayFreetime().value_or(toMidnight);
                    currentVacationModeStatusAndProfileIdMapping_.erase(id);
                }
                entry.freetimeInitialised = true;
                current->initialisedOn = today;
            } else if (current->initialisedOn != today) {
                // The first free-time pass of a local calendar day.
                if (vacation) {
                    allowed = vacationAllowance;
                    currentVacationModeStatusAndProfileIdMapping_[id] = vacationAllowance;
                } else {
                    allowed = dayFreetime().value_or(toMidnight);
                    currentVacationModeStatusAndProfileIdMapping_.erase(id);
                }
                current->initialisedOn = today;
            } else if (vacation) {
                auto v = currentVacationModeStatusAndProfileIdMapping_.find(id);
                if (v != currentVacationModeStatusAndProfileIdMapping_.end()) {
                    const Value vacationValue = vacationMode ? Value(*vacationMode) : Value();
                    const Value* updatedText = vacationValue.find("updated_time_limit");
                    const double upd = numberOf(updatedText);
                    if (updatedText && upd != -1 && upd != v->second) {
                        allowed = upd;
                        v->second = upd;
                    }
                } else {
                    allowed = vacationAllowance;
                    currentVacationModeStatusAndProfileIdMapping_[id] = vacationAllowance;
                }
            } else {
                if (auto updated = takeUpdatedFreetime()) allowed = *updated;
                currentVacationModeStatusAndProfileIdMapping_.erase(id);
            }
        } else {
            const auto limit = [&]() -> double {
                const Value* schedule = day ? day->find(scheduleUUID) : nullptr;
                return schedule ? numberOf(schedule->find("time_limit")) : toMidnight;
            };
            auto found = entry.schedules.find(scheduleUUID);
            if (found == entry.schedules.end()) {
                current = &entry.schedules[scheduleUUID];
                current->allowed = limit();
                current->initialisedOn = today;
            } else {
                current = &found->second;
                if (current->initialisedOn != today) {
                    current->allowed = limit();
                    current->initialisedOn = today;
                }
            }
            allowed = current->allowed;
            currentVacationModeStatusAndProfileIdMapping_.erase(id);
        }
        if (!current->usage)
            current->usage = std::make_shared<ScreenTimeUsage>(std::vector<ScreenTimeUsageData>{},
                                                               profile->name().value_or(""), clock_);
        usage = current->usage;
    }
    if (planChanged) profile->setDailySchedulesInformation(plan);
    if (vacation) blockEnd = DailyScreenTime::kMinutesPerDay;

    // Override: the server's pause and a device-management profile's, each emptied once it has
    // ended; while both run, the one ending later holds.
    bool overrideActive = false;
    bool familyTime = false;
    std::optional<Dictionary> overrides;
    std::int64_t overrideEnd = 0;
    const auto takeOverride = [&](std::optional<Dictionary> candidate,
                                  void (KavloProfile::*clear)(std::optional<Dictionary>)) {
        if (!candidate) return;
        const Value o(*candidate);
        const Value* endValue = o.find("endTime");
        const Value* typeValue = o.find("overrideType");
        const std::int64_t end = endValue ? integerValue(*endValue) : 0;
        const std::int64_t type = typeValue ? integerValue(*typeValue) : 0;
        if (end <= minute) {
            ((*profile).*clear)(std::nullopt);
            return;
        }
        if (overrideActive && end <= overrideEnd) return;
        overrideActive = true;
        overrideEnd = end;
        familyTime = type == 1;
        overrides = std::move(candidate);
    };
    takeOverride(profile->screenTimeOverrides(), &KavloProfile::setScreenTimeOverrides);
    takeOverride(profile->edmScreenTimeOverrides(), &KavloProfile::setEdmScreenTimeOverrides);
    if (overrideActive) {
        blockEnd = overrideEnd;
        blocked = true;
    }
    if (!overrideActive && allowed < kMinimumAllowance) blocked = true;

    const bool dashboardOpen = isDashboardLaunched(uid);
    if (blocked) {
        const double used = usage->stop();
        if (allowed > 0) allowed = std::max(0.0, allowed - used);
        log::info("SCREENTIME: Locking for user ", userName);
        if (dashboardOpen) {
            // The dashboard window gives way to the lock.
            lock->closeDashboard(std::to_string(uid));
            lock->stop(userName, uid);
        }
        if (guiPresent(uid)) {
            std::string kind = "daytime";
            if (!overrides && letter == DailyScreenTime::kSleep) kind = "nighttime";
            else if (overrides && familyTime) kind = "familytime";
            if (lock) {
                LockRequest request;
                request.userName = userName;
                request.uid = uid;
                request.kind = kind;
                request.blockEnd = blockEnd;
                request.dashboardToken = lastPathComponent(profile->dashboardURL());
                lock->start(request, update);
            }
        } else {
            loginInProgress_ = true;
            RequestUpdateBlock block;
            {
                MutexLock guard(mutex_);
                block = syncUpdate_;
            }
            if (block) block(this);
        }
    } else {
        if (lock) lock->clearCurrentBlock();
        log::info("SCREENTIME: Unlocking for user ", userName);
        double used = 0;
        // A locked, sleeping or dark screen, or the dashboard, is not use: paused, so the next
        // count does not take that time either.
        if (!dashboardOpen && screenCounts()) used = usage->increment();
        else usage->pause();
        if (allowed - used > 0) {
            allowed -= used;
            if (!dashboardOpen && lock && lock->isRunning(userName)) lock->stop(userName, uid);
        } else {
            log::info("SCREENTIME: -- locking for user ", userName, " (allowed:", static_cast<long>(allowed),
                      ", used:", static_cast<long>(used), ")");
            // The allowance is spent: the next pass, asked for at once, locks.
            allowed = 0;
            configureForUserUpdate(false);
        }
    }

    MutexLock guard(mutex_);
    if (SlotUsage* current = slotLocked(id, slot)) current->allowed = allowed;
}

// --- Usage upload ------------------------------------------------------------------------

void ScreenTime::sendScreenTimeUsageToWebservice(std::size_t index) {
    std::weak_ptr<ScreenTime> weak = weak_from_this();
    taskQueue_->post([weak, index] {
        auto self = weak.lock();
        if (!self) return;
        if (self->uploadRunning_) {
            // One chain at a time: a second one would send the same intervals again.
            log::debug("SCREENTIME: usage upload still running; this one is skipped");
            return;
        }
        self->uploadRunning_ = true;
        self->uploadStep(index, ++self->uploadChain_);
    });
}

void ScreenTime::uploadStep(std::size_t index, std::uint64_t chain) {
    if (chain != uploadChain_) return;
    std::string profileId;
    std::string slot;
    std::shared_ptr<ScreenTimeUsage> counter;
    for (;; ++index) {
        {
            MutexLock guard(mutex_);
            if (index >= stUsage_.size()) {
                uploadRunning_ = false;
                return;
            }
            auto entry = std::next(stUsage_.begin(), static_cast<long>(index));
            profileId = entry->first;
            auto current = currentScheduleToBeUpdatedAndProfileIdMapping_.find(profileId);
            if (current == currentScheduleToBeUpdatedAndProfileIdMapping_.end()) continue;
            slot = current->second;
            SlotUsage* s = slotLocked(profileId, slot);
            counter = s ? s->usage : nullptr;
        }
        if (!counter) continue;
        const std::string mark = counter->mark();
        Array items;
        for (const ScreenTimeUsageData& interval :
             counter->usagesToMark(mark).value_or(std::vector<ScreenTimeUsageData>{})) {
            if (interval.start == 0 || !(interval.start < interval.end)) continue;
            // Whole seconds, both ends cut the same way: back-to-back intervals stay back to back
            // and the seconds sent are the span sent.
            const auto start = static_cast<std::int64_t>(std::floor(interval.start));
            const auto end = static_cast<std::int64_t>(std::floor(interval.end));
            items.emplace_back(Dictionary{
                {"start_time", Value(start)}, {"end_time", Value(end)}, {"used_seconds", Value(end - start)}});
        }
        if (items.empty()) continue;

        auto settled = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<ScreenTime> weak = weak_from_this();
        const auto finish = [weak, chain, profileId, slot, mark, index, counter](std::optional<Value> reply,
                                                                                 OptError error) {
            if (auto self = weak.lock())
                self->finishUpload(chain, profileId, slot, mark, index, std::move(reply), std::move(error));
            (void)counter;
        };
        uploadTimer_ = clock_->callAfter(options_.uploadTimeout, taskQueue_, [settled, finish] {
            if (settled->exchange(true)) return;
            log::warn("SCREENTIME: usage upload got no reply in time");
            finish(std::nullopt, KavloErrors::errorWithCode(kavloerror::kServerCallFailed,
                                                            std::string(AccountBackend::kUsageUploadErrorText)));
        });
        auto completion = [settled, finish, queue = taskQueue_](std::optional<Value> reply, OptError error) {
            if (settled->exchange(true)) return;  // too late: already counted as failed
            queue->post([finish, reply = std::move(reply), error = std::move(error)]() mutable {
                finish(std::move(reply), std::move(error));
            });
        };
        const std::string email = user_ ? user_->email().value_or("") : std::string();
        if (options_.upload) {
            options_.upload(std::move(items), profileId, email, std::move(completion));
        } else if (webservices_) {
            webservices_->updateScreenTimeUsages(std::move(items), WSManagedUser{profileId}, email,
                                                 std::move(completion));
        } else {
            completion(std::nullopt, KavloErrors::errorWithCode(kavloerror::kServerCallFailed,
                                                                std::string(AccountBackend::kUsageUploadErrorText)));
        }
        return;
    }
}

void ScreenTime::finishUpload(std::uint64_t chain, const std::string& profileId, const std::string& slot,
                              const std::string& mark, std::size_t index, std::optional<Value> reply, OptError error) {
    if (uploadTimer_) uploadTimer_->cancel();
    uploadTimer_.reset();
    if (chain != uploadChain_) return;
    if (error) {
        log::info("SCREENTIME: usage upload failed: ", error->localizedDescription());
    } else {
        bool crossed = false;
        {
            MutexLock guard(mutex_);
            SlotUsage* s = slotLocked(profileId, slot);
            if (s && s->usage) s->usage->deletetoMark(mark);
            const std::optional<double> available =
                reply ? strictNumber(reply->find("available_seconds")) : std::nullopt;
            if (s && available) {
                // The allowance now, not when the request left: a pass since may have spent it and
                // locked, and time the server gives back must then unlock at once.
                const double previous = s->allowed;
                s->allowed = *available;
                crossed = (*available <= 0 && previous > 0) || (*available > 0 && previous <= 0);
            } else if (!available) {
                log::info("SCREENTIME: usage reply without remaining time; the allowance stays");
            }
            lastSuccessfulSendDate_ = clock_->absoluteNow();
        }
        if (crossed) configureForUserUpdate(true);
    }
    uploadStep(index + 1, chain);
}

// --- State ---------------------------------------------------------------------------------

std::optional<AbsoluteTime> ScreenTime::lastSuccessfulSendDate() const {
    MutexLock lock(mutex_);
    return lastSuccessfulSendDate_;
}

std::optional<double> ScreenTime::allowanceFor(const std::string& profileId, const std::string& slot) const {
    MutexLock lock(mutex_);
    const SlotUsage* s = slotLocked(profileId, slot);
    return s ? std::optional<double>(s->allowed) : std::nullopt;
}

std::optional<std::string> ScreenTime::currentSlotFor(const std::string& profileId) const {
    MutexLock lock(mutex_);
    auto it = currentScheduleToBeUpdatedAndProfileIdMapping_.find(profileId);
    return it == currentScheduleToBeUpdatedAndProfileIdMapping_.end() ? std::nullopt
                                                                      : std::optional<std::string>(it->second);
}

std::shared_ptr<ScreenTimeUsage> ScreenTime::usageFor(const std::string& profileId, const std::string& slot) const {
    MutexLock lock(mutex_);
    const SlotUsage* s = slotLocked(profileId, slot);
    return s ? s->usage : nullptr;
}

void ScreenTime::setAllowance(const std::string& profileId, const std::string& slot, double seconds) {
    MutexLock lock(mutex_);
    if (SlotUsage* s = slotLocked(profileId, slot)) s->allowed = seconds;
}

}  // namespace kavlo
