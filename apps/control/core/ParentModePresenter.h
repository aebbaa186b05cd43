#pragma once

// The parent-mode screens without their widgets. "EnablingParentModeViewController": five
// durations (30 minutes, an hour, custom hours and minutes, until the computer shuts down or
// sleeps) for the account at the console, the pop-up for an account without a child profile and
// the one for parent mode held by another account. "ParentModeEnabledViewController": until when
// it lasts, the stop, and the service's end announcement. A start or stop changes the
// application's mapping and parent-mode record only once the service did it; a refusal shows an
// error line and changes nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/common/core/Notifications.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/HomePresenter.h"

namespace kavlo::control {

namespace text {
inline constexpr const char* kSystemClose = "System Close";
inline constexpr const char* kSystemSleep = "System Sleep";
inline constexpr const char* kSleepOrClose = "System Sleep or System Close";
inline constexpr const char* kEnabledUntil = "Parent mode enabled until";
inline constexpr const char* kEnabledUntilTomorrow = "Parent mode enabled until tomorrow";
inline constexpr const char* kEnabledHeading = "Parent mode is enabled";
inline constexpr const char* kConflictFormat =
    "If you enable parent mode for \"%s\", parent mode will disable for \"%s\" mac user.";
inline constexpr const char* kEnablingHeading = "Enable Parent mode";
inline constexpr const char* kEnablingSubheading =
    "Parent mode turns filtering off for this Mac account for a while, so you can use it yourself.";
inline constexpr const char* kHowLong = "How long do you want parent mode to last?";
inline constexpr const char* kThirtyMins = "30 minutes";
inline constexpr const char* kOneHour = "1 hour";
inline constexpr const char* kCustom = "Custom";
inline constexpr const char* kUntilSystemClose = "Until the computer shuts down";
inline constexpr const char* kUntilSystemSleep = "Until the computer sleeps";
inline constexpr const char* kHours = "Hours";
inline constexpr const char* kMinutes = "Minutes";
inline constexpr const char* kEnable = "Enable";
inline constexpr const char* kDisable = "Disable";
inline constexpr const char* kNoChildMapped =
    "This Mac account is not connected to a Kavlo child user, so there is no filtering to pause.";
inline constexpr const char* kBadCustomDuration = "Enter hours from 1 to 23 and minutes from 1 to 59.";
inline constexpr const char* kNotStarted = "Parent mode was not started: ";
inline constexpr const char* kNotStopped = "Parent mode was not stopped: ";
inline constexpr const char* kStillOnFormat =
    "Parent mode goes on for \"%s\": it can only be stopped while that account is at the screen.";
inline constexpr const char* kNoConsoleAccount = "No Mac account is at the screen.";
}  // namespace text

struct DurationOption {
    int option;             // `selectedOption`
    const char* radio;      // the radio image view's outlet
    const char* label;      // the option label's outlet
    const char* title;      // its wording
    std::int32_t seconds;   // 0 for custom: from the fields
    const char* fixedText;  // the duration text instead of an end time, or null
    const char* parameter;  // "shutdown", "sleep", or null
    const char* logName;
};
extern const DurationOption kDurationOptions[5];
// Null outside 1 to 5.
const DurationOption* durationOption(int option);

// The custom fields' texts (empty counts as 0); none when a field holds what its validator
// refuses.
std::optional<std::int32_t> customDurationSeconds(std::string_view hours, std::string_view minutes);
// The seconds of an option; custom from the fields. None for a refused custom text; 0 outside 1-5.
std::optional<std::int32_t> durationInSeconds(int option, std::string_view hours, std::string_view minutes);

// The end time as the screens write it, in the system time zone: 00:05 "12:05 am", 09:30
// "9:30 am", 12:00 "12:00 pm", 23:59 "11:59 pm".
std::string endTimeText(double unixSeconds);
// "System Close", "System Sleep", or the end time of now plus `seconds`.
std::string durationStringFor(int option, std::int32_t seconds, double nowUnix);
// "... until tomorrow" when the end is after 23:59:00 of today, else "... until".
std::string parentModeEnabledHeading(double endUnix, double nowUnix);
std::string conflictText(const std::string& consoleName, const std::string& otherName);

// Between the property-list date and Unix seconds.
double unixFromDate(const Value& date);
Value dateFromUnix(double unixSeconds);

struct ConsoleAccount {
    std::string uid;  // decimal
    std::string uuid;
    std::string name;  // full name
};

struct ParentModeDependencies {
    ScreenDependencies screen;
    std::shared_ptr<ControlPort> control;
    apps::NotificationSource* notifications = nullptr;  // may be null
    std::function<std::optional<ConsoleAccount>()> consoleAccount;
    // Full name of the account of a decimal uid; the uid itself when unknown.
    std::function<std::string(const std::string& uid)> fullNameForUid;
    std::function<double()> now;  // Unix seconds
};

struct EnablingParentModeViewState {
    int selectedOption = 1;
    bool customFieldsEnabled = false;
    bool noChildPopUpShown = false;
    bool confirmationPopUpShown = false;
    std::string confirmationText;
    bool sending = false;
    std::optional<std::string> message;
    bool overlayShown() const { return noChildPopUpShown || confirmationPopUpShown; }
    // "inputRadioSelected.png" or "inputRadioNormal.png".
    const char* radioImage(int option) const {
        return option == selectedOption ? "inputRadioSelected.png" : "inputRadioNormal.png";
    }
};

class EnablingParentModePresenter : public std::enable_shared_from_this<EnablingParentModePresenter> {
public:
    static std::shared_ptr<EnablingParentModePresenter> create(ParentModeDependencies deps,
                                                               std::function<void()> render);
    const EnablingParentModeViewState& state() const { return state_; }

    void viewDidLoad();
    // True when the console account is in parent mode: the enabled screen was shown instead.
    bool viewDidAppear();
    void radioClicked(int option);
    // With the custom fields' texts.
    void enableButtonPressed(const std::string& hours, const std::string& minutes);
    void popUpOkButtonPressed();
    void popUpCancelButtonPressed();
    void popUpContinueButtonPressed();

private:
    EnablingParentModePresenter(ParentModeDependencies deps, std::function<void()> render);
    void render() {
        if (render_) render_();
    }
    void failed(const Error& error, const char* prefix);
    void start(const ConsoleAccount& console, std::int32_t seconds);

    ParentModeDependencies deps_;
    std::function<void()> render_;
    EnablingParentModeViewState state_;
    std::string hours_, minutes_;
};

struct ParentModeEnabledViewState {
    std::string heading = text::kEnabledHeading;
    std::string duration;
    bool sending = false;
    std::optional<std::string> message;
};

class ParentModeEnabledPresenter : public std::enable_shared_from_this<ParentModeEnabledPresenter> {
public:
    static std::shared_ptr<ParentModeEnabledPresenter> create(ParentModeDependencies deps,
                                                              std::function<void()> render);
    const ParentModeEnabledViewState& state() const { return state_; }

    void viewDidLoad();
    void viewWillAppear();
    void disableButtonPressed();
    void updateParentModeMappingNotificationReceived();

private:
    ParentModeEnabledPresenter(ParentModeDependencies deps, std::function<void()> render);
    void render() {
        if (render_) render_();
    }
    void failed(const Error& error, const char* prefix);

    ParentModeDependencies deps_;
    std::function<void()> render_;
    ParentModeEnabledViewState state_;
    apps::Subscription update_;
};

// After a stop the service said it did: asks the status of `uid` and calls `ended` when parent
// mode is off for it there, `goesOn` when it is still on, `failed` with the status's error.
void confirmParentModeEnded(ControlPort& control, const std::string& uid, std::function<void()> ended,
                            std::function<void()> goesOn, std::function<void(Error)> failed);

}  // namespace kavlo::control
