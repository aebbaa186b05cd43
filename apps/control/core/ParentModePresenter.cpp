#include "apps/control/core/ParentModePresenter.h"

#include <cstdio>

#include "apps/common/core/Validators.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SessionCheck.h"
#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"

namespace kavlo::control {

namespace {

// Seconds from 1970 to 2001, the property-list epoch.
constexpr double kUnixToDateEpoch = 978307200.0;

std::string format2(const char* pattern, const std::string& a, const std::string& b = {}) {
    const int n = std::snprintf(nullptr, 0, pattern, a.c_str(), b.c_str());
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, pattern, a.c_str(), b.c_str());
    return out;
}

std::optional<std::int32_t> fieldValue(apps::NumberField field, std::string_view text) {
    if (text.empty()) return 0;
    if (!apps::isPartialNumberValid(field, text)) return std::nullopt;
    std::int32_t value = 0;
    for (char c : text) {
        // The validator lets other scripts' digits through; only ASCII ones are read here.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

const DurationOption kDurationOptions[5] = {
    {1, "thirtyMinsRadio", "thirtyMinsLabel", text::kThirtyMins, 1800, nullptr, nullptr, "30 mins"},
    {2, "oneHoursRadio", "oneHoursLabel", text::kOneHour, 3600, nullptr, nullptr, "1 hour"},
    {3, "customRadio", "customLabel", text::kCustom, 0, nullptr, nullptr, "Custom"},
    {4, "untilSystemCloseRadio", "untilSystemCloseLabel", text::kUntilSystemClose, 86400, text::kSystemClose,
     "shutdown", "System close"},
    {5, "untilSystemSleepRadio", "untilSystemSleepLabel", text::kUntilSystemSleep, 86400, text::kSystemSleep, "sleep",
     "System sleep"},
};

const DurationOption* durationOption(int option) {
    if (option < 1 || option > 5) return nullptr;
    return &kDurationOptions[option - 1];
}

std::optional<std::int32_t> customDurationSeconds(std::string_view hours, std::string_view minutes) {
    auto h = fieldValue(apps::NumberField::hours, hours);
    auto m = fieldValue(apps::NumberField::minutes, minutes);
    if (!h || !m) return std::nullopt;
    return *h * 3600 + *m * 60;
}

std::optional<std::int32_t> durationInSeconds(int option, std::string_view hours, std::string_view minutes) {
    const DurationOption* o = durationOption(option);
    if (!o) return 0;
    log::info(o->logName);
    if (option == 3) return customDurationSeconds(hours, minutes);
    return o->seconds;
}

std::string endTimeText(double unixSeconds) {
    const LocalDateTime t = LocalTime::partsAtUnix(unixSeconds);
    int hour = t.hour;
    const char* suffix = "am";
    if (hour == 0) hour = 12;
    else if (hour == 12) suffix = "pm";
    else if (hour > 12) {
        hour -= 12;
        suffix = "pm";
    }
    char out[32];
    std::snprintf(out, sizeof out, "%d:%02d %s", hour, t.minute, suffix);
    return out;
}

std::string durationStringFor(int option, std::int32_t seconds, double nowUnix) {
    if (const DurationOption* o = durationOption(option); o && o->fixedText) return o->fixedText;
    return endTimeText(nowUnix + seconds);
}

std::string parentModeEnabledHeading(double endUnix, double nowUnix) {
    // 23 hours 59 minutes after the start of today, as the screen has always counted it.
    const double lastMinute = LocalTime::startOfDayUnix(nowUnix) + 86340;
    return endUnix > lastMinute ? text::kEnabledUntilTomorrow : text::kEnabledUntil;
}

std::string conflictText(const std::string& consoleName, const std::string& otherName) {
    return format2(text::kConflictFormat, consoleName, otherName);
}

double unixFromDate(const Value& date) {
    if (auto d = date.asDate()) return d->absolute + kUnixToDateEpoch;
    if (auto n = date.asNumber()) return *n + kUnixToDateEpoch;
    return kUnixToDateEpoch;
}

Value dateFromUnix(double unixSeconds) { return Value(Date{unixSeconds - kUnixToDateEpoch}); }

void confirmParentModeEnded(ControlPort& control, const std::string& uid, std::function<void()> ended,
                            std::function<void()> goesOn, std::function<void(Error)> failed) {
    std::int64_t number = -1;
    try {
        number = std::stoll(uid);
    } catch (...) {
        number = -1;
    }
    control.status(number, [ended = std::move(ended), goesOn = std::move(goesOn), failed = std::move(failed)](
                               std::shared_ptr<ui::KavloFilterStatus> status, OptError error) {
        if (error) return failed(*error);
        bool on = false;
        if (status) {
            auto filter = status->reply.find("filter");
            if (filter != status->reply.end()) {
                if (const Value* flag = filter->second.find("parentmodeenabled")) {
                    const std::string* text = flag->asString();
                    on = text && *text == "1";
                }
            }
        }
        if (on) goesOn();
        else ended();
    });
}

// --- Enabling ----------------------------------------------------------------------------------

std::shared_ptr<EnablingParentModePresenter> EnablingParentModePresenter::create(ParentModeDependencies deps,
                                                                                 std::function<void()> render) {
    return std::shared_ptr<EnablingParentModePresenter>(
        new EnablingParentModePresenter(std::move(deps), std::move(render)));
}

EnablingParentModePresenter::EnablingParentModePresenter(ParentModeDependencies deps, std::function<void()> render)
    : deps_(std::move(deps)), render_(std::move(render)) {}

void EnablingParentModePresenter::viewDidLoad() { radioClicked(1); }

bool EnablingParentModePresenter::viewDidAppear() {
    const auto& record = deps_.screen.app->parentModeMapping;
    if (record && record->profile && record->profile->uid) {
        auto console = deps_.consoleAccount ? deps_.consoleAccount() : std::nullopt;
        if (console && console->uid == *record->profile->uid) {
            deps_.screen.navigator->show(ScreenRequest(screen::kParentModeEnabled));
            return true;
        }
    }
    return false;
}

void EnablingParentModePresenter::radioClicked(int option) {
    if (!durationOption(option)) return;
    state_.selectedOption = option;
    state_.customFieldsEnabled = option == 3;
    render();
}

void EnablingParentModePresenter::failed(const Error& error, const char* prefix) {
    state_.sending = false;
    if (endIfSessionGone(error, *deps_.screen.app, *deps_.screen.navigator)) return;
    state_.message = prefix + error.localizedDescription();
    render();
}

void EnablingParentModePresenter::enableButtonPressed(const std::string& hours, const std::string& minutes) {
    if (state_.sending) return;
    hours_ = hours;
    minutes_ = minutes;
    state_.message.reset();
    const auto seconds = durationInSeconds(state_.selectedOption, hours, minutes);
    if (!seconds) {
        state_.message = text::kBadCustomDuration;
        render();
        return;
    }
    auto console = deps_.consoleAccount ? deps_.consoleAccount() : std::nullopt;
    AppState& app = *deps_.screen.app;
    if (console) {
        const auto other = app.parentModeUid();
        if (other && *other != console->uid) {
            const std::string otherName = deps_.fullNameForUid ? deps_.fullNameForUid(*other) : *other;
            state_.confirmationText = conflictText(console->name, otherName);
            state_.confirmationPopUpShown = true;
            render();
            return;
        }
    }
    if (!console) {
        log::info("Parent mode: ", text::kNoConsoleAccount);
        state_.noChildPopUpShown = true;
        render();
        return;
    }
    start(*console, *seconds);
}

void EnablingParentModePresenter::start(const ConsoleAccount& console, std::int32_t seconds) {
    AppState& app = *deps_.screen.app;
    ui::KavloProfileUIDPtr entry;
    if (app.mapping) {
        for (const auto& [key, value] : *app.mapping) {
            log::info("key-> ", key, " object ->", value && value->uid ? *value->uid : std::string());
            if (key == console.uuid) entry = value;
        }
    }
    if (!entry || !entry->kavloProfile) {
        state_.noChildPopUpShown = true;
        render();
        return;
    }
    const double now = deps_.now ? deps_.now() : 0;
    const DurationOption* option = durationOption(state_.selectedOption);
    ParentModeStart request;
    request.endDate = (now + seconds) - kUnixToDateEpoch;
    request.parameter = option && option->parameter ? std::optional<std::string>(option->parameter) : std::nullopt;
    request.durationString = durationStringFor(state_.selectedOption, seconds, now);
    request.profileId = entry->kavloProfile->identifier;
    request.uid = console.uid;
    request.uuid = console.uuid;
    log::info(seconds);
    log::info("durationString = ", request.durationString);

    // The record as it will be once the service started parent mode; its profile keeps the uid.
    ui::ParentModeRecord record;
    record.key = console.uuid;
    record.profile = std::make_shared<ui::KavloProfileUID>(*entry);
    record.profile->uid = console.uid;
    record.duration = request.durationString;
    if (request.durationString != text::kSystemSleep && request.durationString != text::kSystemClose)
        record.endDate = dateFromUnix(now + seconds);

    state_.sending = true;
    render();
    deps_.control->enableParentMode(
        request, [weak = weak_from_this(), app = deps_.screen.app, navigator = deps_.screen.navigator,
                  record = std::move(record)](OptError error) {
            auto self = weak.lock();
            if (error) {
                if (self) self->failed(*error, text::kNotStarted);
                else endIfSessionGone(*error, *app, *navigator);
                return;
            }
            // Started: the record is kept even when the screen has gone meanwhile, or the mapping
            // would hand the account its profile back with the next "map".
            if (app->mapping) app->mapping->erase(*record.key);
            app->parentModeMapping = record;
            if (!self) return;
            self->state_.sending = false;
            navigator->show(ScreenRequest(screen::kParentModeEnabled));
        });
}

void EnablingParentModePresenter::popUpOkButtonPressed() {
    state_.noChildPopUpShown = false;
    render();
}

void EnablingParentModePresenter::popUpCancelButtonPressed() {
    state_.confirmationPopUpShown = false;
    render();
}

void EnablingParentModePresenter::popUpContinueButtonPressed() {
    if (state_.sending) return;
    state_.confirmationPopUpShown = false;
    AppState& app = *deps_.screen.app;
    const std::string otherUid = app.parentModeUid().value_or("");
    state_.sending = true;
    render();
    auto weak = weak_from_this();
    deps_.control->stopParentMode([weak, otherUid](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->failed(*error, text::kNotStopped);
        // The service ends parent mode only for the account at the screen: the other account's
        // record goes only when the service says its parent mode is over.
        confirmParentModeEnded(
            *self->deps_.control, otherUid,
            [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->state_.sending = false;
                self->deps_.screen.app->disableParentMode();
                self->enableButtonPressed(self->hours_, self->minutes_);
            },
            [weak, otherUid] {
                auto self = weak.lock();
                if (!self) return;
                self->state_.sending = false;
                const std::string name = self->deps_.fullNameForUid ? self->deps_.fullNameForUid(otherUid) : otherUid;
                self->state_.message = format2(text::kStillOnFormat, name);
                self->render();
            },
            [weak](Error error) {
                if (auto self = weak.lock()) self->failed(error, text::kNotStopped);
            });
    });
}

// --- Enabled -----------------------------------------------------------------------------------

std::shared_ptr<ParentModeEnabledPresenter> ParentModeEnabledPresenter::create(ParentModeDependencies deps,
                                                                               std::function<void()> render) {
    return std::shared_ptr<ParentModeEnabledPresenter>(
        new ParentModeEnabledPresenter(std::move(deps), std::move(render)));
}

ParentModeEnabledPresenter::ParentModeEnabledPresenter(ParentModeDependencies deps, std::function<void()> render)
    : deps_(std::move(deps)), render_(std::move(render)) {}

void ParentModeEnabledPresenter::viewDidLoad() {
    if (!deps_.notifications) return;
    update_ = deps_.notifications->observeService(apps::kParentModeUpdateNotification,
                                                  [weak = weak_from_this()](const Notification&) {
                                                      if (auto self = weak.lock())
                                                          self->updateParentModeMappingNotificationReceived();
                                                  });
}

void ParentModeEnabledPresenter::viewWillAppear() {
    const auto& record = deps_.screen.app->parentModeMapping;
    if (!record || !record->duration) {
        render();
        return;
    }
    if (*record->duration == text::kSystemSleep || *record->duration == text::kSystemClose) {
        state_.heading = text::kEnabledUntil;
        state_.duration = text::kSleepOrClose;
    } else if (record->endDate) {
        const double end = unixFromDate(*record->endDate);
        state_.heading = parentModeEnabledHeading(end, deps_.now ? deps_.now() : 0);
        state_.duration = endTimeText(end);
    }
    render();
}

void ParentModeEnabledPresenter::failed(const Error& error, const char* prefix) {
    state_.sending = false;
    if (endIfSessionGone(error, *deps_.screen.app, *deps_.screen.navigator)) return;
    state_.message = prefix + error.localizedDescription();
    render();
}

void ParentModeEnabledPresenter::disableButtonPressed() {
    if (state_.sending) return;
    const std::string uid = deps_.screen.app->parentModeUid().value_or("");
    state_.sending = true;
    state_.message.reset();
    render();
    auto weak = weak_from_this();
    deps_.control->stopParentMode([weak, uid](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->failed(*error, text::kNotStopped);
        confirmParentModeEnded(
            *self->deps_.control, uid,
            [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->deps_.screen.app->disableParentMode();
                self->deps_.screen.navigator->show(ScreenRequest(screen::kEnablingParentMode));
            },
            [weak, uid] {
                auto self = weak.lock();
                if (!self) return;
                self->state_.sending = false;
                const std::string name = self->deps_.fullNameForUid ? self->deps_.fullNameForUid(uid) : uid;
                self->state_.message = format2(text::kStillOnFormat, name);
                self->render();
            },
            [weak](Error error) {
                if (auto self = weak.lock()) self->failed(error, text::kNotStopped);
            });
    });
}

void ParentModeEnabledPresenter::updateParentModeMappingNotificationReceived() {
    // The application puts the held profile back as well; doing it here first keeps the new
    // screen from seeing the record whichever observer runs first.
    deps_.screen.app->disableParentMode();
    deps_.screen.navigator->show(ScreenRequest(screen::kEnablingParentMode));
}

}  // namespace kavlo::control
