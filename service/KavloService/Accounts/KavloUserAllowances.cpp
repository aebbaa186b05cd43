// Screen-time allowances from the server: the weekly plans, vacation mode, and from today's
// dashboard summary the remaining free time, a running pause and a vacation adjustment.

#include <cmath>
#include <utility>

#include "common/TextForm.h"
#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/DailyScreenTime.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/ValueReading.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo {

namespace {

std::vector<long> weekOffsets(double nowUnix) {
    std::vector<long> offsets;
    for (int weekday = 1; weekday <= 7; ++weekday)
        offsets.push_back(DailyScreenTime::utcOffsetForWeekday(weekday, nowUnix));
    return offsets;
}

Error allowanceError() { return KavloErrors::errorWithCode(kavloerror::kScreenTimeFetch, std::string()); }

// A member that is there and not JSON null.
const Value* present(const Value& entry, const char* key) {
    const Value* v = entry.find(key);
    return v && !v->isNull() ? v : nullptr;
}

// Today's summary entry applied to one profile.
void applySummaryEntry(const KavloProfilePtr& profile, const Value& entry, double nowUnix, int weekday) {
    // The remaining free time, into the plan's dictionary for today's weekday.
    const Value* usage = entry.find("screentime_usage_summary");
    const Value* freetime = usage ? usage->find("freetime_usage") : nullptr;
    const Value* remaining = freetime ? freetime->find("remaining_freetime") : nullptr;
    if (remaining && (remaining->isInteger() || remaining->isReal())) {
        Array plan = profile->dailySchedulesInformation();
        bool found = false;
        for (Value& day : plan) {
            const Value* named = day.isDictionary() ? day.find("weekDay") : nullptr;
            if (!named || integerValue(*named) != weekday) continue;
            (*day.asDictionary())["updated_freetime"] = describe(*remaining);
            found = true;
            break;
        }
        if (found) profile->setDailySchedulesInformation(std::move(plan));
    }

    // A running pause; none when the entry has none (absent or null) or it cannot be read.
    std::optional<Dictionary> overrides;
    if (const Value* pause = present(entry, "screentime_pause")) {
        const Value* end = pause->find("end_time");
        if (end && (end->isNumber() || end->isString())) {
            const double endUnix = end->isNumber() ? *end->asNumber() : static_cast<double>(integerValue(*end));
            const LocalDateTime local = LocalTime::partsAtUnix(endUnix);
            const Value* type = pause->find("override_type");
            overrides = Dictionary{{"endTime", static_cast<std::int64_t>(local.hour * 60 + local.minute)},
                                   {"overrideType", type ? integerValue(*type) : 0}};
        } else {
            log::info("KavloUser: a screen-time pause without an end is ignored");
        }
    }
    profile->setScreenTimeOverrides(std::move(overrides));

    // A free-time adjustment during vacation.
    const Value* adjustment = present(entry, "freetime_override");
    auto vacation = profile->vacationMode();
    if (!adjustment || !vacation) return;
    const Value* validTill = adjustment->find("valid_till");
    const double till =
        validTill ? (validTill->isNumber() ? *validTill->asNumber() : static_cast<double>(integerValue(*validTill)))
                  : 0;
    if (!(nowUnix < till)) return;
    const Value* limitValue = vacation->count("time_limit") ? &vacation->at("time_limit") : nullptr;
    const Value* adjustedValue = adjustment->find("adjusted_time");
    const std::int64_t sum =
        (limitValue ? integerValue(*limitValue) : 0) + (adjustedValue ? integerValue(*adjustedValue) : 0);
    (*vacation)["updated_time_limit"] = std::to_string(sum > 0 ? sum : 0);
    profile->setVacationMode(std::move(vacation));
}

}  // namespace

void KavloUser::rebuildScreenTimeTables(double nowUnix) {
    auto offsets = weekOffsets(nowUnix);
    for (const auto& profile : allKavloProfiles()) profile->rebuildDailyScTimes(nowUnix);
    MutexLock lock(refreshMutex_);
    tableOffsets_ = std::move(offsets);
}

bool KavloUser::rebuildScreenTimeTablesIfOffsetsChanged() {
    const double now = clock_->wallNow();
    {
        MutexLock lock(refreshMutex_);
        if (tableOffsets_ == weekOffsets(now)) return false;
    }
    log::info("KavloUser: the local time offsets changed; screen-time tables rebuilt");
    rebuildScreenTimeTables(now);
    return true;
}

void KavloUser::updateProfilesWithScreentimeAllowancesWithCompletionHandler(Completion completion) {
    if (!webServices_) {
        if (completion) completion(allowanceError());
        return;
    }
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->listScreentimeAllowancesWithCompletionHandler(
        [weak, completion](std::optional<Dictionary> schedules, std::optional<Dictionary> vacations, OptError error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                log::info("Error in updating profiles with Screentime allowances");
                if (completion) completion(allowanceError());
                return;
            }
            if (!schedules) {
                // Answered once all the same, so a waiting caller is never left hanging.
                log::info("Error in updating profiles with screentime allowances");
                if (completion) completion(allowanceError());
                return;
            }
            {
                WriterLock lock(self->dataMutex_);
                if (self->profiles_) {
                    for (const auto& [child, plan] : *schedules) {
                        auto it = self->profiles_->find(child);
                        if (it == self->profiles_->end() || !plan.isArray()) continue;
                        it->second->setDailySchedulesInformation(*plan.asArray());
                    }
                }
            }
            const double now = self->clock_->wallNow();
            self->rebuildScreenTimeTables(now);
            for (const auto& profile : self->allKavloProfiles()) {
                std::optional<Dictionary> vacation;
                if (vacations && profile->identifier()) {
                    auto it = vacations->find(*profile->identifier());
                    if (it != vacations->end() && it->second.isDictionary() &&
                        describe(it->second.find("vacation_mode_status")) == "1") {
                        vacation = *it->second.asDictionary();
                    }
                }
                profile->setVacationMode(std::move(vacation));
            }
            if (self->currentLoginStatus() == kLoginSignedIn) self->persistData();

            const int weekday = LocalTime::partsAtUnix(now).weekday;
            self->webServices_->getParentDashboardSummaryForDate(
                now, [weak, completion, now, weekday](std::optional<Value> summary, OptError summaryError) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (summaryError) {
                        log::info("Error in updating profiles with overrides");
                        if (completion) completion(allowanceError());
                        return;
                    }
                    if (summary && summary->isArray()) {
                        for (const Value& entry : *summary->asArray()) {
                            const Value* user = entry.find("managed_user");
                            const Value* uuid = user ? user->find("uuid") : nullptr;
                            if (!uuid || uuid->isNull()) continue;
                            auto profile = self->kavloProfileForIdentifier(describe(*uuid));
                            if (profile) applySummaryEntry(profile, entry, now, weekday);
                        }
                    }
                    if (completion) completion(std::nullopt);
                });
        });
}

}  // namespace kavlo
