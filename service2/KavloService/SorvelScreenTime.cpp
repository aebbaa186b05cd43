#include "service2/KavloService/SorvelScreenTime.h"

#include <cmath>
#include <string>

#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/ScreenTime/ScreenTime.h"

namespace kavlo {

namespace {

// The removal as seconds since 2001: a date, or a number of such seconds.
std::optional<double> removalOf(const Dictionary& overrides) {
    auto it = overrides.find("RemovalDate");
    if (it == overrides.end()) return std::nullopt;
    if (auto date = it->second.asDate()) return date->absolute;
    if (auto number = it->second.asNumber(); number && std::isfinite(*number)) return number;
    return std::nullopt;
}

}  // namespace

SorvelScreenTime::Evaluation SorvelScreenTime::evaluate(const std::vector<Data>& tables,
                                                        const std::optional<Dictionary>& overrides, int weekday,
                                                        int minute, double now) {
    Evaluation result;
    bool overrideActive = false;
    if (overrides) {
        if (auto removal = removalOf(*overrides); removal && *removal - now > 0) {
            overrideActive = true;
            auto type = overrides->find("OverrideType");
            const std::string* text = type == overrides->end() ? nullptr : type->second.asString();
            result.lock = text && (*text == "block" || *text == "dinnertime");
            result.length = *removal - now;
        }
    }
    // An allowing override ends any lock, whatever the tables say.
    if (overrideActive && !result.lock) return result;
    if (tables.empty()) return result;
    if (weekday < 1 || weekday > 7 || minute < 0 || minute >= kMinutesPerDay) return result;
    if (tables.size() < 7 || tables[static_cast<std::size_t>(weekday - 1)].size() < kMinutesPerDay) {
        log::info("SCREENTIME: the screen-time tables are incomplete (", tables.size(), " days); no lock from them");
        return result;
    }
    const Data& table = tables[static_cast<std::size_t>(weekday - 1)];
    long m = minute;
    long k = result.length ? static_cast<long>(std::floor(*result.length / 60)) : 0;
    if (m + k >= kMinutesPerDay) {
        k = kMinutesPerDay - m;
        result.length = static_cast<double>(k) * 60;
    }
    if (overrideActive) {
        // Look past the override's end.
        m += k;
    } else {
        result.lock = table[static_cast<std::size_t>(m)] == 0;
    }
    long next = kMinutesPerDay;
    for (long i = m; i < kMinutesPerDay; ++i) {
        if (table[static_cast<std::size_t>(i)] == 1) {
            next = i;
            break;
        }
    }
    k += next - m;
    if (!result.length || static_cast<double>(k) * 60 > *result.length) result.length = static_cast<double>(k) * 60;
    return result;
}

void SorvelScreenTime::pass(ScreenTime& screenTime, bool force) {
    const auto console = screenTime.consoleUser();
    if (!console) return;
    const std::string& userName = console->name;
    const uid_t uid = console->uid;
    const auto& user = screenTime.user();
    const KavloProfilePtr profile = user ? user->kavloProfileForUID(uid) : nullptr;
    screenTime.setLoginInProgress(false);
    const std::shared_ptr<LockControl> lock = screenTime.lockControl();
    if (lock) lock->reconcile();
    if (!profile) {
        log::info("SCREENTIME: No Mapped Profile");
        if (lock && lock->isRunning(userName)) lock->stop(userName, uid);
        return;
    }

    std::vector<Data> tables;
    if (auto days = profile->dailyScreenTimes()) {
        for (const auto& day : *days) tables.push_back(day ? day->minuteOfDay() : Data{});
    }
    std::optional<Dictionary> overrides = profile->edmScreenTimeOverrides();
    if (!overrides) overrides = profile->screenTimeOverrides();
    const double wall = screenTime.clock()->wallNow();
    const LocalDateTime parts = LocalTime::partsAtUnix(wall);
    const Evaluation result =
        evaluate(tables, overrides, parts.weekday, parts.hour * 60 + parts.minute, screenTime.clock()->absoluteNow());

    if (result.lock) {
        log::info("SCREENTIME: Locking for user ", userName);
        if (!screenTime.userHasSession(uid)) {
            screenTime.waitForUserSession();
            return;
        }
        if (!lock) return;
        LockRequest request;
        request.userName = userName;
        request.uid = uid;
        request.lengthSeconds = result.length.value_or(0);
        lock->start(request, force);
        return;
    }
    log::info("SCREENTIME: Unlocking for user ", userName);
    if (lock) {
        lock->clearCurrentBlock();
        if (lock->isRunning(userName)) lock->stop(userName, uid);
    }
}

}  // namespace kavlo
