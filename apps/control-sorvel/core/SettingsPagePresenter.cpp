#include "apps/control-sorvel/core/SettingsPagePresenter.h"

namespace kavlo::sorvel {

double uninstallBarValue(int step) { return static_cast<double>(step) * 25.0; }

std::shared_ptr<SettingsPagePresenter> SettingsPagePresenter::create(std::shared_ptr<SorvelCommands> commands,
                                                                     SwitchStates switches) {
    return std::shared_ptr<SettingsPagePresenter>(new SettingsPagePresenter(std::move(commands), switches));
}

SettingsPagePresenter::SettingsPagePresenter(std::shared_ptr<SorvelCommands> commands, SwitchStates switches)
    : commands_(std::move(commands)), shown_(switches), accepted_(switches) {}

void SettingsPagePresenter::changed() {
    if (onChanged) onChanged();
}

void SettingsPagePresenter::switchPressed(SorvelSwitch which) {
    if (expired_) return;
    const std::size_t i = index(which);
    const bool on = !shown_[i];
    shown_[i] = on;
    const int press = ++presses_[i];
    changed();
    std::weak_ptr<SettingsPagePresenter> weak = weak_from_this();
    auto done = [weak, which, i, on, press](OptError error) {
        auto self = weak.lock();
        if (!self || self->expired_) return;
        if (sessionEnded(error)) {
            self->expired_ = true;
            if (self->onSessionExpired) self->onSessionExpired();
            return;
        }
        if (error) {
            // Refused: back to what the service holds, unless a later press is still out.
            if (press == self->presses_[i]) {
                self->shown_[i] = self->accepted_[i];
                self->changed();
            }
            return;
        }
        self->accepted_[i] = on;
        if (self->onSwitchSaved) self->onSwitchSaved(which, on);
    };
    switch (which) {
        case SorvelSwitch::notifier: commands_->setNotifierState(on, done); break;
        case SorvelSwitch::checkUpdates: commands_->setAutoUpdateCheckState(on, done); break;
        case SorvelSwitch::downloadUpdates: commands_->setAutoUpdateDownloadState(on, done); break;
        case SorvelSwitch::sendDiagnostics: commands_->setSendDiagnosticsState(on, done); break;
        case SorvelSwitch::staging: commands_->setStagingState(on, done); break;
    }
}

void SettingsPagePresenter::uninstallPressed() {
    if (area_.state != UninstallState::idle) return;
    area_.state = UninstallState::confirming;
    area_.buttonShown = false;
    area_.okShown = false;
    area_.yesShown = true;
    area_.noShown = true;
    area_.labelShown = true;
    changed();
}

void SettingsPagePresenter::uninstallYesPressed() {
    // One run a confirmation: a second press while the prompt comes up asks for nothing more.
    if (area_.state != UninstallState::confirming || requested_) return;
    requested_ = true;
    if (onUninstallRequested) onUninstallRequested();
}

void SettingsPagePresenter::toIdle() {
    requested_ = false;
    area_.state = UninstallState::idle;
    area_.buttonShown = true;
    area_.labelFrame = {20, 31, 480, 20};
    area_.label = text::kUninstallQuestion;
    area_.labelShown = false;
    area_.okShown = false;
    area_.yesShown = false;
    area_.noShown = false;
    area_.barShown = false;
}

void SettingsPagePresenter::uninstallNoPressed() {
    if (area_.state != UninstallState::confirming) return;
    toIdle();
    changed();
}

void SettingsPagePresenter::uninstallOkPressed() {
    if (area_.state == UninstallState::failed) {
        toIdle();
        changed();
    } else if (area_.state == UninstallState::done) {
        if (onQuit) onQuit();
    }
}

void SettingsPagePresenter::uninstallStarted() {
    area_.state = UninstallState::running;
    area_.noShown = false;
    area_.yesShown = false;
    area_.okShown = false;
    area_.buttonShown = false;
    area_.labelFrame = {160, 31, 160, 20};
    area_.label = text::kUninstalling;
    area_.labelShown = true;
    area_.barFrame = {340, 31, 160, 20};
    area_.barShown = true;
    area_.bar = kUninstallStartValue;
    changed();
}

void SettingsPagePresenter::uninstallProgress(int step) {
    // Steps count only while a run is on; a late line after the end changes nothing.
    if (area_.state != UninstallState::running || step < 0) return;
    area_.bar = uninstallBarValue(step);
    area_.barShown = true;
    changed();
}

void SettingsPagePresenter::outcome() {
    area_.noShown = false;
    area_.yesShown = false;
    area_.buttonShown = false;
    area_.labelShown = true;
    area_.okShown = true;
    area_.barShown = false;
}

void SettingsPagePresenter::uninstallFailed() {
    // A run that could not start (the prompt refused) fails from the confirmation too.
    const bool asked = area_.state == UninstallState::confirming && requested_;
    if (area_.state != UninstallState::running && !asked) return;
    area_.state = UninstallState::failed;
    outcome();
    area_.labelFrame = {227, 31, 120, 20};
    area_.label = text::kUninstallFailed;
    area_.okFrame = {367, 21, 66, 40};
    area_.okTitle = text::kOk;
    changed();
}

void SettingsPagePresenter::uninstallDone() {
    if (area_.state != UninstallState::running) return;
    area_.state = UninstallState::done;
    outcome();
    area_.labelFrame = {160, 30, 160, 20};
    area_.label = text::kUninstallComplete;
    area_.okFrame = {360, 21, 120, 40};
    area_.okTitle = text::kClose;
    changed();
}

}  // namespace kavlo::sorvel
