#include "apps/control/core/UserSelectionPresenter.h"

#include "apps/common/core/LocalUsers.h"
#include "apps/control/core/ScreenIds.h"
#include "platform/log/Log.h"

namespace kavlo::control {

std::string fillIn(std::string_view format, std::string_view value) {
    std::string out(format);
    if (const std::size_t at = out.find("%@"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

ScreenRequest agreementContinueTarget(const AppState& app) {
    if (app.kavloProfiles && !app.kavloProfiles->empty()) return ScreenRequest(screen::kUserSelection);
    ScreenRequest r(screen::kAddChildUser);
    r.cameFromViewController = screen::kDataDisclosureAgreement;
    return r;
}

UserSelectionPresenter::UserSelectionPresenter(AppState* app, Navigator* navigator, AccountLister listAccounts,
                                               std::optional<ui::SystemUser> lastMappedSystemUser)
    : app_(app),
      navigator_(navigator),
      listAccounts_(std::move(listAccounts)),
      lastMappedSystemUser_(std::move(lastMappedSystemUser)) {}

void UserSelectionPresenter::viewDidLoad() {
    // A copy of the mapping whose entries are the application's own: the uids the join writes
    // reach the registration step.
    mapping_ = app_->mapping.value_or(ui::KavloMapping{});
    if (app_->userName && !app_->userName->empty())
        state_.recommendationLabel = fillIn(wizardtext::kRecommendationFor, *app_->userName);
    state_.completeSetupShown = false;
    state_.currentProfileSelected = 0;
    loadSystemUserInfo();
    ++state_.stripBuild;
}

std::size_t UserSelectionPresenter::mappedListedAccounts() const {
    std::size_t n = 0;
    for (const auto& u : state_.systemUsers) n += mapping_.count(u.uuid);
    return n;
}

void UserSelectionPresenter::loadSystemUserInfo() {
    if (auto listed = listAccounts_ ? listAccounts_() : std::nullopt; listed && !listed->empty())
        state_.systemUsers = std::move(*listed);
    apps::joinMapping(state_.systemUsers, mapping_);
    apps::regroup(state_.systemUsers, apps::AccountOrder::administratorsFirst);

    const auto& users = state_.systemUsers;
    const auto n = static_cast<std::int64_t>(users.size());
    auto afterLastMapped = [&] {
        for (std::int64_t i = 0; i < n; ++i)
            if (mapping_.count(users[static_cast<std::size_t>(i)].uuid)) state_.currentProfileSelected = i + 1;
    };
    afterLastMapped();
    std::int64_t administrators = 0;
    bool standard = false;
    for (const auto& u : users) {
        administrators += u.type == apps::kAdministratorType;
        standard = standard || u.type == apps::kStandardType;
    }
    if (standard) {
        state_.currentProfileSelected = administrators;
        afterLastMapped();
    }
    const std::size_t mapped = mappedListedAccounts();
    if (mapped == users.size()) showSetupCompleteButton();
    state_.nextEnabled = state_.currentProfileSelected < n;
    if (mapped > 0 || lastMappedSystemUser_) {
        std::optional<std::string> name;
        if (lastMappedSystemUser_) name = lastMappedSystemUser_->name;
        for (const auto& u : users)
            if (!lastMappedSystemUser_ && mapping_.count(u.uuid)) name = u.name;
        if (name) state_.selectMacUserLabel = fillIn(wizardtext::kSecured, *name);
        state_.recommendationLabel = wizardtext::kContinueOthers;
        state_.learnMoreShown = false;
        state_.childDeviceSetupLabelShown = false;
    }
    // Finishing early needs at least one protected account.
    if (mapped == 0) state_.secondaryCompleteSetupShown = false;
}

void UserSelectionPresenter::showSetupCompleteButton() {
    state_.completeSetupShown = true;
    state_.skipShown = false;
    state_.nextShown = false;
    state_.secondaryCompleteSetupShown = false;
}

int UserSelectionPresenter::scrollOnAppear() const {
    const std::int64_t by = state_.currentProfileSelected - 3;
    return by > 0 ? static_cast<int>(by) : 0;
}

void UserSelectionPresenter::tileClicked(int index) {
    const auto n = state_.systemUsers.size();
    if (index < 0 || static_cast<std::size_t>(index) >= n) return;
    if (mappedListedAccounts() == n) return;
    state_.currentProfileSelected = index;
    log::info("INDEX === ", state_.systemUsers[static_cast<std::size_t>(index)].name);
    log::info("INDEX === ", index);
    state_.nextEnabled = true;
}

void UserSelectionPresenter::nextPressed() {
    const auto i = state_.currentProfileSelected;
    if (i < 0 || static_cast<std::size_t>(i) >= state_.systemUsers.size()) return;
    if (state_.systemUsers[static_cast<std::size_t>(i)].type == apps::kAdministratorType) {
        state_.overlayShown = true;
        state_.adminAccountWarningShown = true;
        return;
    }
    goToKavloProfileSelection();
}

void UserSelectionPresenter::goToKavloProfileSelection() {
    const auto i = state_.currentProfileSelected;
    if (i < 0 || static_cast<std::size_t>(i) >= state_.systemUsers.size()) return;
    ScreenRequest r(screen::kKavloProfileSelection);
    r.systemUser = state_.systemUsers[static_cast<std::size_t>(i)];
    navigator_->show(r);
}

void UserSelectionPresenter::adminAccountWarningContinuePressed() {
    state_.overlayShown = false;
    state_.adminAccountWarningShown = false;
    goToKavloProfileSelection();
}

void UserSelectionPresenter::adminAccountWarningClosePressed() {
    state_.overlayShown = false;
    state_.adminAccountWarningShown = false;
    loadSystemUserInfo();
    ++state_.stripBuild;
}

void UserSelectionPresenter::learnMorePressed() {
    state_.overlayShown = true;
    state_.learnMoreViewShown = true;
}

void UserSelectionPresenter::learnMoreClosePressed() {
    state_.overlayShown = false;
    state_.learnMoreViewShown = false;
}

void UserSelectionPresenter::skipPressed() {
    const auto n = static_cast<std::int64_t>(state_.systemUsers.size());
    const auto c = state_.currentProfileSelected;
    if (c + 1 < n) {
        state_.currentProfileSelected = c + 1;
        ++state_.stripBuild;
    } else if (c + 1 == n) {
        state_.currentProfileSelected = n;
        ++state_.stripBuild;
        showSetupCompleteButton();
    }
}

void UserSelectionPresenter::completeSetupPressed() { navigator_->show(ScreenRequest(screen::kKavloSetup)); }

}  // namespace kavlo::control
