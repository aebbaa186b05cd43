#include "service/KavloService/Accounts/ParentMode.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/log/Log.h"
#include "platform/session/SleepWatch.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/PersistentData.h"

namespace kavlo {

namespace {

// The stored record.
constexpr const char* kBootIdKey = "BOOT_ID";
constexpr const char* kSuspendedKey = "SUSPENDED";
constexpr const char* kAccountsKey = "ACCOUNTS";
constexpr const char* kFormKey = "form";
constexpr const char* kStartedKey = "started";

// A sleep shorter than this is clock noise between the two readings.
constexpr double kSleepNoise = 1.0;

const char* formName(ParentMode::Form form) {
    switch (form) {
        case ParentMode::Form::untilSleep: return "sleep";
        case ParentMode::Form::untilShutdown: return "shutdown";
        default: return "timed";
    }
}

std::optional<ParentMode::Form> formFromName(const std::string* name) {
    if (!name) return std::nullopt;
    if (*name == "timed") return ParentMode::Form::timed;
    if (*name == "sleep") return ParentMode::Form::untilSleep;
    if (*name == "shutdown") return ParentMode::Form::untilShutdown;
    return std::nullopt;
}

std::optional<std::string> textOf(const Value* v) {
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

Dictionary dictionaryFromEntry(const ParentMode::Entry& e) {
    Dictionary d;
    if (e.profileid) d["profileid"] = Value(*e.profileid);
    if (e.uuid) d["uuid"] = Value(*e.uuid);
    d[kFormKey] = Value(formName(e.form));
    if (e.endDate) d["endDate"] = Value(Date{*e.endDate});
    if (e.durationString) d["durationString"] = Value(*e.durationString);
    d["mapping"] = Value(e.mapping);
    d[kStartedKey] = Value(Date{e.started});
    return d;
}

std::optional<ParentMode::Entry> entryFromDictionary(const Value& v) {
    if (!v.isDictionary()) return std::nullopt;
    auto form = formFromName(v.stringFor(kFormKey));
    if (!form) return std::nullopt;
    ParentMode::Entry e;
    e.form = *form;
    e.profileid = textOf(v.find("profileid"));
    e.uuid = textOf(v.find("uuid"));
    if (const Value* end = v.find("endDate")) {
        if (auto date = end->asDate()) e.endDate = date->absolute;
    }
    // A timed mode without its end could never end: it ends at once instead.
    if (e.form == ParentMode::Form::timed && !e.endDate) e.endDate = 0;
    e.durationString = textOf(v.find("durationString"));
    if (const Array* mapping = v.arrayFor("mapping")) e.mapping = *mapping;
    if (const Value* started = v.find(kStartedKey)) {
        if (auto date = started->asDate()) e.started = date->absolute;
    }
    return e;
}

// A user id: decimal digits, a leading plus allowed; never negative.
std::optional<std::int64_t> userIdFromText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto uid = KavloUser::uidFromText(*text);
    if (!uid || *uid < 0) return std::nullopt;
    return uid;
}

}  // namespace

ParentMode::ParentMode(std::shared_ptr<KavloUser> user, std::shared_ptr<PersistentData> persistentData,
                       ParentModeOptions options)
    : user_(std::move(user)), persistentData_(std::move(persistentData)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = Clock::system();
    if (!options_.bootId) options_.bootId = [] { return SleepWatch::bootId(); };
    if (!options_.suspendedSeconds) options_.suspendedSeconds = [] { return SleepWatch::suspendedSeconds(); };
    restore();
}

ParentMode::~ParentMode() = default;

void ParentMode::restore() {
    MutexLock lock(opMutex_);
    lastSyncTime_ = options_.clock->absoluteNow();
    lastSuspended_ = options_.suspendedSeconds();
    if (!persistentData_) return;
    auto record = persistentData_->secureDictionaryForKey(kRecordKey);
    if (!record) return;
    const Value stored(*record);
    if (const Dictionary* accounts = stored.dictionaryFor(kAccountsKey)) {
        for (const auto& [key, value] : *accounts) {
            auto uid = userIdFromText(key);
            auto entry = entryFromDictionary(value);
            if (!uid || !entry) {
                log::warn("ParentMode: dropping the unreadable stored entry \"", key, "\"");
                continue;
            }
            entries_[*uid] = std::move(*entry);
        }
    }
    if (entries_.empty()) return;

    // What ended while the service was away ends now.
    const std::string* bootId = stored.stringFor(kBootIdKey);
    const bool rebooted = !bootId || *bootId != options_.bootId();
    const bool slept = !rebooted && lastSuspended_ > stored.numberFor(kSuspendedKey).value_or(0) + kSleepNoise;
    const AbsoluteTime now = options_.clock->absoluteNow();
    std::vector<std::int64_t> ended;
    for (const auto& [uid, e] : entries_) {
        const bool over = e.form == Form::timed ? now > e.endDate.value_or(0) : (rebooted || slept);
        if (over) ended.push_back(uid);
    }
    for (std::int64_t uid : ended) {
        log::info("ParentMode: parent mode of user ", uid, " ended while the service was not running");
        endFor(uid);
    }
    if (!ended.empty()) persist();
    installRecord();
    log::info("ParentMode: ", entries_.size(), " account(s) in parent mode after the restart");
}

void ParentMode::persist() {
    if (!persistentData_) return;
    Dictionary accounts;
    for (const auto& [uid, e] : entries_) accounts[std::to_string(uid)] = Value(dictionaryFromEntry(e));
    Dictionary record;
    if (!accounts.empty()) {
        record[kAccountsKey] = Value(std::move(accounts));
        record[kBootIdKey] = Value(options_.bootId());
        record[kSuspendedKey] = Value(lastSuspended_);
    }
    persistentData_->updateSecureDictionary(record, kRecordKey);
    persistentData_->persist();
}

// --- Start and stop ---------------------------------------------------------------------------

bool ParentMode::startParentModeTill(const std::optional<AbsoluteTime>& endDate,
                                     const std::optional<std::string>& parameter,
                                     const std::optional<std::string>& durationString,
                                     const std::optional<std::string>& profileid, const std::optional<std::string>& uid,
                                     const std::optional<std::string>& uuid) {
    auto uidNumber = userIdFromText(uid);
    if (!uidNumber) {
        log::warn("ParentMode: parent mode not started: no user id");
        return false;
    }
    Entry entry;
    entry.profileid = profileid;
    entry.uuid = uuid;
    entry.durationString = durationString;
    entry.endDate = endDate;
    if (parameter && *parameter == "sleep") {
        entry.form = Form::untilSleep;
    } else if (parameter && *parameter == "shutdown") {
        entry.form = Form::untilShutdown;
    } else {
        // A timed parent mode without an end would never end.
        if (!endDate) {
            log::warn("ParentMode: parent mode not started: no end date");
            return false;
        }
        if (!parameter) entry.durationString = durationStringWithEndDate(*endDate, options_.clock->absoluteNow());
    }

    // A sleep not seen yet ends the sleep forms running now, not the one starting.
    noteUnseenSleep();
    MutexLock lock(opMutex_);
    const AbsoluteTime now = options_.clock->absoluteNow();
    lastSyncTime_ = now;
    entry.started = now;
    // The record shows what the account was mapped to when parent mode began; a second start
    // for an account already in parent mode keeps the first one's.
    const std::string key = std::to_string(*uidNumber);
    if (auto previous = entries_.find(*uidNumber); previous != entries_.end()) {
        entry.mapping = previous->second.mapping;
    } else {
        const auto mapping = user_->allKavloProfileUIDMapping();
        if (auto mapped = mapping.find(key); mapped != mapping.end()) {
            Dictionary m;
            if (auto stored = user_->uuidForUID(*uidNumber)) m["uuid"] = Value(*stored);
            m["profileid"] = Value(mapped->second);
            entry.mapping.emplace_back(std::move(m));
        }
    }
    entries_[*uidNumber] = entry;
    // Stored before the account is unmapped: a crash in between maps it back at the next start.
    persist();
    setProfileLocked(std::nullopt, key, std::nullopt);
    log::info("ParentMode: parent mode started for user ", *uidNumber, " (", formName(entry.form), ")");
    RequestUpdateBlock block = syncUpdate_;
    lock.unlock();
    if (block) block(this);
    return true;
}

bool ParentMode::setProfile(const std::optional<std::string>& identifier, const std::string& uid,
                            const std::optional<std::string>& uuid, const std::optional<std::string>& durationString) {
    (void)durationString;  // the record takes its text from the entry
    MutexLock lock(opMutex_);
    return setProfileLocked(identifier, uid, uuid);
}

bool ParentMode::setProfileLocked(const std::optional<std::string>& identifier, const std::string& uid,
                                  const std::optional<std::string>& uuid) {
    auto uidNumber = userIdFromText(uid);
    if (!uidNumber) return false;
    // Entering: the record for the applications first, then the unmapping; leaving: the record
    // of whoever is still in parent mode.
    installRecord();
    user_->setKavloProfile(identifier, *uidNumber, uuid);
    return true;
}

void ParentMode::installRecord() {
    const Entry* latest = nullptr;
    std::int64_t latestUid = 0;
    for (const auto& [uid, e] : entries_) {
        if (!latest || e.started >= latest->started) {
            latest = &e;
            latestUid = uid;
        }
    }
    // Cleared first: installing merges, and would keep another account's end date.
    user_->setParentModeDictWith(std::nullopt);
    if (!latest) return;
    Dictionary record;
    record["key"] = Value(std::to_string(latestUid));
    record["mapping"] = Value(latest->mapping);
    if (latest->durationString) record["durationString"] = Value(*latest->durationString);
    if (latest->endDate && latest->durationString.value_or("") != kSystemSleep) {
        record["endDate"] = Value(Date{*latest->endDate});
    }
    user_->setParentModeDictWith(record);
}

bool ParentMode::endFor(std::int64_t uid) {
    auto it = entries_.find(uid);
    if (it == entries_.end()) return false;
    const Entry entry = it->second;
    entries_.erase(it);
    setProfileLocked(entry.profileid, std::to_string(uid), entry.uuid);
    log::info("ParentMode: parent mode ended for user ", uid);
    return true;
}

void ParentMode::endWhere(const std::function<bool(const Entry&)>& ended, const char* why) {
    bool any = false;
    {
        MutexLock lock(opMutex_);
        std::vector<std::int64_t> uids;
        for (const auto& [uid, e] : entries_) {
            if (ended(e)) uids.push_back(uid);
        }
        for (std::int64_t uid : uids) {
            log::info("ParentMode: ", why, ": user ", uid);
            any = endFor(uid) || any;
        }
        if (any) persist();
    }
    if (any) sendNotificationToUI();
}

void ParentMode::stopParentMode() {
    const auto uid = userIdFromText(getCurrentUserUID());
    if (!uid) {
        log::info("ParentMode: stop with nobody at the console changes nothing");
        return;
    }
    bool ended = false;
    {
        MutexLock lock(opMutex_);
        ended = endFor(*uid);
        if (ended) persist();
    }
    if (ended) sendNotificationToUI();
}

std::optional<std::string> ParentMode::getCurrentUserUID() const {
    if (!options_.consoleUser) return std::nullopt;
    auto user = options_.consoleUser->current();
    if (!user) return std::nullopt;
    return std::to_string(user->uid);
}

void ParentMode::sendNotificationToUI() {
    if (options_.postUpdate) options_.postUpdate();
}

// --- Time, sleep and wake ---------------------------------------------------------------------

void ParentMode::compareDates() {
    const AbsoluteTime now = options_.clock->absoluteNow();
    endWhere([now](const Entry& e) { return e.form == Form::timed && e.endDate && now > *e.endDate; },
             "end date passed");
    MutexLock lock(opMutex_);
    bool changed = false;
    for (auto& [uid, e] : entries_) {
        if (e.form != Form::timed || !e.endDate) continue;
        // The tomorrow form becomes the today form after midnight.
        std::string text = durationStringWithEndDate(*e.endDate, now);
        if (e.durationString == text) continue;
        e.durationString = std::move(text);
        changed = true;
    }
    if (changed) {
        installRecord();
        persist();
    }
}

std::string ParentMode::durationStringWithEndDate(AbsoluteTime end, AbsoluteTime now) {
    const LocalDateTime parts = LocalTime::partsAtUnix(unixFromAbsolute(end));
    int hour = parts.hour;
    const char* suffix = "am";
    if (hour < 12) {
        if (hour == 0) hour = 12;
    } else {
        suffix = "pm";
        if (hour != 12) hour -= 12;
    }
    char minutes[8];
    std::snprintf(minutes, sizeof minutes, "%02d", parts.minute);
    // 23:59:00 of today, by the calendar (a day of 23 or 25 hours too).
    const LocalDateTime today = LocalTime::partsAtUnix(unixFromAbsolute(now));
    const double limit = LocalTime::unixFromLocal(today.year, today.month, today.day, 23, 59, 0);
    std::string text = unixFromAbsolute(end) > limit ? "Ends tmrw @ " : "Ends @ ";
    text.append(std::to_string(hour)).append(":").append(minutes).append(" ").append(suffix);
    return text;
}

void ParentMode::willScreenSleep() {
    endWhere([](const Entry& e) { return e.form != Form::timed; }, "the computer sleeps");
}

void ParentMode::didUserSwitchOut() {
    endWhere([](const Entry& e) { return e.form == Form::untilShutdown; }, "the computer woke");
}

bool ParentMode::sleptSinceLastLook() {
    const double suspended = options_.suspendedSeconds();
    const bool slept = suspended > lastSuspended_ + kSleepNoise;
    lastSuspended_ = suspended;
    return slept;
}

// --- Periodic sync ----------------------------------------------------------------------------

void ParentMode::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(opMutex_);
    syncUpdate_ = std::move(block);
}

double ParentMode::nextSyncInterval() {
    MutexLock lock(opMutex_);
    const double left = lastSyncTime_ + kSyncPeriod - options_.clock->absoluteNow();
    return left > 0 ? left : 0;
}

void ParentMode::noteUnseenSleep() {
    bool slept = false;
    {
        MutexLock lock(opMutex_);
        slept = sleptSinceLastLook();
    }
    // A sleep whose signal never came (no bus, no logind) still ends both sleep forms.
    if (slept) endWhere([](const Entry& e) { return e.form != Form::timed; }, "the computer slept");
}

void ParentMode::sync() {
    {
        MutexLock lock(opMutex_);
        lastSyncTime_ = options_.clock->absoluteNow();
    }
    noteUnseenSleep();
    compareDates();
}

// --- State ------------------------------------------------------------------------------------

bool ParentMode::remapOnSleep() const {
    MutexLock lock(opMutex_);
    for (const auto& [uid, e] : entries_) {
        if (e.form == Form::untilSleep) return true;
    }
    return false;
}

bool ParentMode::remapOnShutdown() const {
    MutexLock lock(opMutex_);
    for (const auto& [uid, e] : entries_) {
        if (e.form == Form::untilShutdown) return true;
    }
    return false;
}

AbsoluteTime ParentMode::lastSyncTime() const {
    MutexLock lock(opMutex_);
    return lastSyncTime_;
}

std::optional<AbsoluteTime> ParentMode::endDate() const {
    MutexLock lock(opMutex_);
    const Entry* latest = nullptr;
    for (const auto& [uid, e] : entries_) {
        if (e.form == Form::timed && (!latest || e.started >= latest->started)) latest = &e;
    }
    return latest ? latest->endDate : std::nullopt;
}

std::map<std::int64_t, ParentMode::Entry> ParentMode::parentModeMapping() const {
    MutexLock lock(opMutex_);
    return entries_;
}

}  // namespace kavlo
