#include <array>
#include <mutex>

#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Accounts/DailyScreenTime.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"

namespace kavlo {

namespace {

constexpr double kDay = 86400;

Dictionary window(double start, double end) {
    Dictionary w;
    w["start"] = start;
    w["end"] = end;
    return w;
}

}  // namespace

void KavloUser::translateOverrideForEvaluation(Dictionary& configuration, double nowUnix) {
    const Value c(configuration);
    // The end: the removal date, else the duration from now; an override without either lasts
    // until its profile is removed.
    std::optional<double> end;
    if (const Value* removal = c.find("RemovalDate"); removal && removal->asDate()) {
        end = unixFromAbsolute(removal->asDate()->absolute);
    } else if (const Value* duration = c.find("DurationUntilRemoval"); duration && duration->isNumber()) {
        end = nowUnix + duration->asNumber().value_or(0);
    }
    std::int64_t endMinute = DailyScreenTime::kMinutesPerDay;
    if (end && *end <= nowUnix) {
        endMinute = 0;
    } else if (end && *end < LocalTime::nextMidnightUnix(nowUnix)) {
        const LocalDateTime parts = LocalTime::partsAtUnix(*end);
        endMinute = parts.hour * 60 + parts.minute;
    }
    // A later day: to the end of today, which never passes; the profile's removal ends it.
    configuration["endTime"] = Value(endMinute);
    std::int64_t type = 0;
    if (const Value* given = c.find("OverrideType")) {
        if (given->isInteger()) {
            type = *given->asInteger();
        } else if (const std::string* text = given->asString();
                   text && !text->empty() && text->find_first_not_of("0123456789") == std::string::npos &&
                   text->size() < 10) {
            type = std::stoll(*text);
        }
    }
    configuration["overrideType"] = Value(type);
}

KavloProfilePtr KavloUser::configuredProfileLocked(const std::string* identifier) const {
    if (!identifier || !profiles_) return nullptr;
    auto it = profiles_->find(*identifier);
    return it == profiles_->end() ? nullptr : it->second;
}

Dictionary KavloUser::getDayAndTimeFromNumber(std::int64_t number) {
    const auto n = static_cast<std::int32_t>(number);
    std::int64_t day = 0, hour = 0, minute = 0;
    if (n >= 1000) {
        day = n / 10000;
        hour = (n % 10000) / 100;
        minute = n % 100;
    } else {
        day = n / 100;
        hour = n % 100;
    }
    Dictionary d;
    d["Day"] = day;
    d["Time"] = static_cast<double>((hour * 60 + minute) * 60);
    return d;
}

void KavloUser::updateWithScreenTimeConfiguration(const Value& configuration, const std::string& identifier) {
    const Array* entries = configuration.asArray();
    if (!entries) {
        log::info("KavloUser: Error in updating profiles with ScreenTime Configuration");
        return;
    }
    WriterLock lock(dataMutex_);
    for (const Value& entry : *entries) {
        const KavloProfilePtr profile = configuredProfileLocked(entry.stringFor("UserUUID"));
        if (!profile) continue;
        std::array<Array, 7> days;
        bool blockAll = false;
        if (const Array* windows = entry.arrayFor("ScreenTimes")) {
            for (const Value& w : *windows) {
                const auto start = w.integerFor("StartTime");
                const auto end = w.integerFor("EndTime");
                if (!start || !end) continue;
                const Value s(getDayAndTimeFromNumber(*start));
                const Value e(getDayAndTimeFromNumber(*end));
                const std::int64_t startDay = *s.integerFor("Day");
                const std::int64_t endDay = *e.integerFor("Day");
                double endTime = *e.numberFor("Time");
                if (endTime == 0) endTime = kDay;
                if (startDay == 1 && endDay == 7) blockAll = true;
                if (startDay < 1 || startDay > 7) continue;
                days[static_cast<std::size_t>(startDay - 1)].emplace_back(window(*s.numberFor("Time"), endTime));
            }
        }
        if (blockAll) {
            log::info("KavloUser: Block All Received");
            for (auto& d : days) d = Array{Value(window(0, kDay))};
        }
        KavloProfile::DailyScreenTimes tables;
        // Sunday first: payload day 7, then 1 to 6.
        for (std::size_t k : {6u, 0u, 1u, 2u, 3u, 4u, 5u}) {
            auto table = std::make_shared<DailyScreenTime>();
            table->setScreenTimeWindows(days[k]);
            tables.push_back(std::move(table));
        }
        profile->setDailyScreenTimes(std::move(tables));
        profile->setScreenTimeConfigIdentifier(identifier);
    }
}

void KavloUser::updateWithScreenTimeOverridesConfiguration(const std::optional<Dictionary>& configuration,
                                                           const std::string& identifier) {
    if (!configuration) {
        log::info("KavloUser: Error in updating profiles with ScreenTimeOverrides Configuration");
        return;
    }
    const Value c(*configuration);
    const std::string* user = c.stringFor("ManagedUserUUID");
    WriterLock lock(dataMutex_);
    const KavloProfilePtr profile = configuredProfileLocked(user);
    if (!profile) return;
    // The evaluation reads "endTime" and "overrideType"; the device-management keys stay.
    Dictionary translated = *configuration;
    translateOverrideForEvaluation(translated, clock_->wallNow());
    profile->setEdmScreenTimeOverrides(std::move(translated));
    profile->setScreenTimeOverrideConfigIdentifier(identifier);
}

void KavloUser::removeProfilesWithScreenTimeConfiguration(const Value& configuration, const std::string& identifier) {
    const Array* entries = configuration.asArray();
    if (!entries) {
        log::info("KavloUser: Error in removing ScreenTime Configuration");
        return;
    }
    WriterLock lock(dataMutex_);
    for (const Value& entry : *entries) {
        const KavloProfilePtr profile = configuredProfileLocked(entry.stringFor("UserUUID"));
        if (!profile) continue;
        if (profile->screenTimeConfigIdentifier() == std::optional<std::string>(identifier)) {
            profile->setDailyScreenTimes(std::nullopt);
        }
    }
}

void KavloUser::removeProfilesWithScreenTimeOverridesConfiguration(const std::optional<Dictionary>& configuration,
                                                                   const std::string& identifier) {
    if (!configuration) {
        log::info("KavloUser: Error in removing ScreenTimeOverrides Configuration");
        return;
    }
    const Value c(*configuration);
    const std::string* user = c.stringFor("ManagedUserUUID");
    WriterLock lock(dataMutex_);
    const KavloProfilePtr profile = configuredProfileLocked(user);
    if (!profile) return;
    if (profile->screenTimeOverrideConfigIdentifier() == std::optional<std::string>(identifier)) {
        profile->setEdmScreenTimeOverrides(std::nullopt);
    }
}

}  // namespace kavlo
