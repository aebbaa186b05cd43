#include "apps/control/core/KavloProfileSelectionPresenter.h"

#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/UserSelectionPresenter.h"

namespace kavlo::control {

KavloProfileSelectionPresenter::KavloProfileSelectionPresenter(AppState* app, Navigator* navigator,
                                                               ui::SystemUser systemUser)
    : app_(app), navigator_(navigator), systemUser_(std::move(systemUser)) {}

void KavloProfileSelectionPresenter::viewDidLoad() {
    state_.currentProfileSelected = -1;
    state_.kavloProfiles = app_->kavloProfiles.value_or(std::vector<ui::KavloProfilePtr>{});
    state_.whoWillBeUsingAccountLabel = fillIn("Who will be using %@'s account?", systemUser_.name);
    if (!state_.kavloProfiles.empty()) {
        state_.currentProfileSelected = 0;
        updatePopUpTextForProfileIndex(0);
    }
}

void KavloProfileSelectionPresenter::updatePopUpTextForProfileIndex(std::int64_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= state_.kavloProfiles.size()) return;
    const auto& profile = state_.kavloProfiles[static_cast<std::size_t>(index)];
    std::string text = fillIn("%@\u2019s Mac account is now connected to Kavlo child user %@.", systemUser_.name);
    state_.popUpText = fillIn(text, profile && profile->name ? *profile->name : std::string());
}

void KavloProfileSelectionPresenter::profileClicked(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= state_.kavloProfiles.size()) return;
    state_.currentProfileSelected = index;
    updatePopUpTextForProfileIndex(index);
}

void KavloProfileSelectionPresenter::continuePressed() { state_.popUpShown = true; }

void KavloProfileSelectionPresenter::popUpClosed() { state_.popUpShown = false; }

void KavloProfileSelectionPresenter::confirmPressed() {
    if (!app_->mapping) app_->mapping = ui::KavloMapping{};
    const auto i = state_.currentProfileSelected;
    if (i >= 0 && static_cast<std::size_t>(i) < state_.kavloProfiles.size()) {
        auto entry = std::make_shared<ui::KavloProfileUID>();
        entry->kavloProfile = state_.kavloProfiles[static_cast<std::size_t>(i)];
        entry->uid = systemUser_.uid;
        (*app_->mapping)[systemUser_.uuid] = entry;
    } else {
        app_->mapping->erase(systemUser_.uuid);
    }
    ScreenRequest r(screen::kUserSelection);
    r.lastMappedSystemUser = systemUser_;
    navigator_->show(r);
}

void KavloProfileSelectionPresenter::addChildPressed() {
    ScreenRequest r(screen::kAddChildUser);
    r.systemUser = systemUser_;
    r.cameFromViewController = screen::kKavloProfileSelection;
    navigator_->show(r);
}

void KavloProfileSelectionPresenter::goBack() { navigator_->show(ScreenRequest(screen::kUserSelection)); }

}  // namespace kavlo::control
