// The facade's screen-time calls: the allowance reader, grace time, usage upload and the two
// dashboard calls.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/WSManager/WSManager.h"
#include "service/KavloService/WebServices/WebServices.h"
#include "service/KavloService/WebServices/WebServicesText.h"

namespace kavlo {

using namespace wstext;

namespace {

std::string textOf(const Value* object, const char* key) { return describe(object ? object->find(key) : nullptr); }

// A leading decimal number as C's atoi reads it: blanks, a sign, digits; 0 when none.
long long leadingNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (n > 1000000000LL) break;  // far past any position; no overflow
        n = n * 10 + (text[i] - '0');
    }
    return negative ? -n : n;
}

Value scheduleRecord(const Value& schedule) {
    Dictionary record{{"time_limit", textOf(&schedule, "time_limit")},
                      {"mode", textOf(&schedule, "mode")},
                      {"whitelist_only", textOf(&schedule, "whitelist_only")},
                      {"preset", textOf(&schedule, "preset")},
                      {"name", textOf(&schedule, "name")}};
    if (const Value* slots = schedule.find("slots"); slots && !slots->isNull()) record["slots"] = *slots;
    return Value(std::move(record));
}

// The lunch break of a school schedule as a schedule of its own; none when the schedule has no
// lunch break or its slot is incomplete.
std::optional<Value> lunchRecord(const Value& schedule) {
    const std::string name = textOf(&schedule, "name");
    if (textOf(&schedule, "preset") != "1" || (name != "School" && name != "school")) return std::nullopt;
    if (textOf(&schedule, "lunch_time") != "1") return std::nullopt;
    const Value* start = schedule.find("lunch_start_time");
    const Value* end = schedule.find("lunch_end_time");
    if (!start || !end || start->isNull() || end->isNull()) return std::nullopt;
    Dictionary slot{{"start_time", *start}, {"end_time", *end}};
    return Value(Dictionary{{"time_limit", textOf(&schedule, "time_limit")},
                            {"mode", textOf(&schedule, "mode")},
                            {"whitelist_only", textOf(&schedule, "whitelist_only")},
                            {"preset", "0"},
                            {"name", "school_lunch_freetime"},
                            {"slots", Array{Value(std::move(slot))}}});
}

Value vacationRecord(const Value* vacation) {
    const std::string status = textOf(vacation, "status");
    Dictionary record{{"vacation_mode_status", status}};
    if (status == "1") {
        const Value* schedule = vacation ? vacation->find("schedule") : nullptr;
        const std::string endType = textOf(vacation, "end_type");
        record["time_limit"] = textOf(schedule, "time_limit");
        record["end_type"] = endType;
        record["updated_time_limit"] = "-1";
        if (endType == "auto") record["end_time"] = textOf(vacation, "end_time");
    }
    return Value(std::move(record));
}

}  // namespace

void WebServices::readAllowances(const Dictionary& replyDictionary, Dictionary& allowances, Dictionary& vacations) {
    const Value reply(replyDictionary);
    for (const Value& entry : listOf(reply.find("screentime_summaries"))) {
        const Value* childId = entry.find("managed_user_uuid");
        // A child without an identifier has nowhere to go.
        if (!childId || childId->isNull()) continue;
        const std::string child = describe(*childId);
        const Value* summary = entry.find("screentime_summary");

        Array days;
        for (const Value& freetime : listOf(summary ? summary->find("freetimes") : nullptr)) {
            const std::string mode = textOf(&freetime, "mode");
            if (mode == "vacation" || mode == "Vacation") continue;
            days.emplace_back(Dictionary{{"weekDay", textOf(&freetime, "day")},
                                         {"freetime", textOf(&freetime, "limit")},
                                         {"updated_freetime", "-1"},
                                         {"mode", mode}});
        }
        std::stable_sort(days.begin(), days.end(), [](const Value& a, const Value& b) {
            return *a.stringFor("weekDay") < *b.stringFor("weekDay");
        });

        for (const Value& schedule : listOf(summary ? summary->find("schedules") : nullptr)) {
            if (textOf(&schedule, "status") != "1") continue;
            const std::string uuid = textOf(&schedule, "uuid");
            const Value record = scheduleRecord(schedule);
            const std::optional<Value> lunch = lunchRecord(schedule);
            const std::string activeDays = textOf(&schedule, "active_days");
            std::size_t from = 0;
            while (from <= activeDays.size()) {
                std::size_t comma = activeDays.find(',', from);
                if (comma == std::string::npos) comma = activeDays.size();
                const long long position = leadingNumber(activeDays.substr(from, comma - from));
                // Positions in the day list; one that names no day is ignored.
                if (position >= 1 && position <= static_cast<long long>(days.size())) {
                    Value& day = days[static_cast<std::size_t>(position - 1)];
                    day[uuid] = record;
                    if (lunch) day["school_lunch_freetime_uuid"] = *lunch;
                }
                from = comma + 1;
            }
        }
        allowances[child] = Value(std::move(days));
        vacations[child] = vacationRecord(summary ? summary->find("vacation_mode") : nullptr);
    }
}

void WebServices::listScreentimeAllowancesWithCompletionHandler(AllowancesCompletion completion) {
    bridge_->getParentScreentimeSummary(Dictionary{}, [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (replyCode(reply) != "000") {
            completion(std::nullopt, std::nullopt,
                       KavloErrors::errorWithCode(kavloerror::kServerCallFailed, std::string(kAllowancesErrorText)));
            return;
        }
        Dictionary allowances;
        Dictionary vacations;
        readAllowances(reply, allowances, vacations);
        completion(std::move(allowances), std::move(vacations), std::nullopt);
    });
}

void WebServices::requestGraceTimeWithDict(Dictionary request, DictionaryCompletion completion) {
    bridge_->requestGraceTime(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kGraceTimeErrorText, true)) {
            return completion(std::nullopt, std::move(error));
        }
        completion(std::nullopt, std::nullopt);
    });
}

void WebServices::updateScreenTimeUsages(Array usages, const WSManagedUser& managedUser, std::string email,
                                         ValueCompletion completion) {
    if (usages.empty() || email.empty()) {
        // Nothing to send, or no one to send it as.
        if (completion) completion(std::nullopt, replyError(std::nullopt, kUsageUploadErrorText));
        return;
    }
    Dictionary device;
    if (auto uuid = kavloDevice_ ? kavloDevice_->uuid() : std::nullopt) device["uuid"] = *uuid;
    Dictionary child;
    if (managedUser.childUserAccountId) child["uuid"] = *managedUser.childUserAccountId;
    Dictionary request{{"device", std::move(device)},
                       {"managed_user", std::move(child)},
                       {"screentime_usages", std::move(usages)},
                       {"email", std::move(email)}};
    bridge_->updateScreentimeUsage(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kUsageUploadErrorText)) {
            return completion(std::nullopt, std::move(error));
        }
        const Value r(std::move(reply));
        completion(asReceived(r.find("screentime_usage")), std::nullopt);
    });
}

Dictionary WebServices::dashboardDateRange(double unixSeconds) {
    // Epoch seconds truncated toward zero into 32 bits; a day past 2038 does not fit, and is
    // sent whole rather than wrapped to a day in 1901.
    const auto seconds = [](double t) -> Value {
        const double whole = std::trunc(t);
        if (whole >= std::numeric_limits<std::int32_t>::min() && whole <= std::numeric_limits<std::int32_t>::max()) {
            return Value(static_cast<std::int32_t>(whole));
        }
        return Value(static_cast<std::int64_t>(whole));
    };
    const double start = LocalTime::startOfDayUnix(unixSeconds);
    return Dictionary{{"date_range", Dictionary{{"from_date", seconds(start)},
                                                {"to_date", seconds(std::trunc(start) + kDashboardDaySpan)}}}};
}

void WebServices::getParentDashboardSummaryForDate(double unixSeconds, ValueCompletion completion) {
    bridge_->getParentDashboardSummary(
        dashboardDateRange(unixSeconds), [completion = std::move(completion)](Dictionary reply) {
            log::verbose("getParentDashboardSummary response recieved!");
            const std::optional<std::string> code = replyCode(reply);
            if (code == "000") {
                log::verbose("getParentDashboardSummary SUCCESS response recieved!");
                const Value r(std::move(reply));
                if (completion) completion(asReceived(r.find("summary")), std::nullopt);
                return;
            }
            log::verbose(code ? "getParentDashboardSummary no SUCCESS response recieved!" : kDashboardSummaryErrorText);
            if (completion) completion(std::nullopt, replyError(code, kDashboardSummaryErrorText));
        });
}

void WebServices::getChildDashboardUrlForUser(const WSManagedUser& managedUser, ErrorTextCompletion completion) {
    Dictionary request{{"managed_user", Dictionary{{"uuid", managedUser.childUserAccountId.value_or("(null)")}}}};
    bridge_->getChildDashboardUrl(std::move(request), [completion = std::move(completion)](Dictionary reply) {
        if (!completion) return;
        if (OptError error = commonError(reply, kChildDashboardUrlErrorText)) {
            // What the server or the connection said goes along, for the log.
            const Value r(std::move(reply));
            const Value* status = r.find("status");
            const std::string* code = status ? status->stringFor("code") : nullptr;
            const std::string* said = status ? status->stringFor("error") : nullptr;
            if (code && said) {
                error = KavloErrors::errorWithCode(error->code, error->localizedDescription(),
                                                   Value(Dictionary{{"error_code", *code}, {"error", *said}}));
            }
            return completion(std::move(error), std::nullopt);
        }
        const Value r(std::move(reply));
        completion(std::nullopt, describe(r.find("url")));
    });
}

}  // namespace kavlo
