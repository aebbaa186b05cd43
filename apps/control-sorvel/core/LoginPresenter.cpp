#include "apps/control-sorvel/core/LoginPresenter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>

#include "client/KavloAdditions.h"
#include "platform/log/Log.h"

namespace kavlo::sorvel {

namespace {

bool blank(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

}  // namespace

std::string trimSpacesAndTabs(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!blank(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (!blank(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string passwordDigest(std::string_view password) {
    std::string digest = ui::MD5String(password).value_or("");
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest;
}

LoginPresenter::LoginPresenter(Delegate delegate) : delegate_(std::move(delegate)) {
    state_.loggingIn.text = text::kLoggingIn;
    state_.settingUp.text = text::kSettingUp;
    state_.registeringDevice.text = text::kRegisteringDevice;
    resetLoginStatusIndicators();
}

void LoginPresenter::notify() {
    if (changed) changed();
}

void LoginPresenter::showTitleMessage(std::optional<std::string> message) {
    state_.titleStatusMessage = std::move(message);
    notify();
}

void LoginPresenter::showErrorMessage(std::optional<std::string> message) {
    state_.errorStatusMessage = std::move(message);
    notify();
}

void LoginPresenter::showProtectedBadge(bool shown) {
    state_.protectedBadge = shown;
    state_.loginContentY = shown ? 18 : 0;
    notify();
}

void LoginPresenter::setEmailAndPassword(const std::string& email, const std::string& password) {
    state_.email = email;
    state_.password = password;
    notify();
}

void LoginPresenter::resetLoginStatusIndicators() {
    state_.loggingIn = {text::kLoggingIn, false, false};
    state_.loggingInProgress = {};
    state_.settingUp = {text::kSettingUp, false, false};
    state_.settingUpProgress = {};
    state_.registeringDevice = {text::kRegisteringDevice, false, false};
    state_.registeringDeviceProgress = {};
    state_.pleaseWaitVisible = false;
    state_.mainProgressVisible = false;
    state_.mainProgress = 0;
    notify();
}

void LoginPresenter::loginSuccess() {
    log::info("loginSuccess");
    state_.loggingInProgress.animating = false;
    state_.loggingInProgress.visible = false;
    state_.loggingIn.text = text::kLoggedIn;
    state_.settingUpProgress.visible = true;
    state_.settingUpProgress.animating = true;
    notify();
}

void LoginPresenter::emailEdited(const std::string& text) { state_.email = text; }

void LoginPresenter::passwordEdited(const std::string& text) { state_.password = text; }

void LoginPresenter::textShouldBeginEditing() {
    state_.errorStatusMessage.reset();
    state_.titleStatusMessage.reset();
    notify();
}

void LoginPresenter::enterPressedOnEmailField() {
    state_.focus = LoginViewState::Focus::password;
    notify();
}

std::optional<std::string> LoginPresenter::validateInput() const {
    if (trimSpacesAndTabs(state_.email).empty() || trimSpacesAndTabs(state_.password).empty()) {
        return std::string(text::kFieldsRequired);
    }
    return std::nullopt;
}

void LoginPresenter::enterPressedOnPasswordField() {
    showErrorMessage(std::string(text::kLoggingInPleaseWait));
    if (auto problem = validateInput()) {
        showErrorMessage(std::move(problem));
        return;
    }
    if (!delegate_) return;
    // The password as typed: spaces at its ends are part of it.
    const std::string email = state_.email;
    if (OptError error = delegate_(email, passwordDigest(state_.password))) {
        showErrorMessage(error->localizedDescription());
    }
}

void LoginPresenter::loginPressed() {
    state_.loginButtonPressed = true;
    notify();
}

void LoginPresenter::loginReleased() {
    // A release without its press (the pointer came in pressed) submits nothing.
    if (!state_.loginButtonPressed) return;
    state_.loginButtonPressed = false;
    notify();
    enterPressedOnPasswordField();
}

}  // namespace kavlo::sorvel
