#include "apps/control/core/ReassignPresenter.h"

#include <cstdio>

#include "apps/control/core/AccountList.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SessionCheck.h"
#include "platform/log/Log.h"

namespace kavlo::control {

namespace {

std::string format2(const char* pattern, const std::string& a, const std::string& b) {
    const int n = std::snprintf(nullptr, 0, pattern, a.c_str(), b.c_str());
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, pattern, a.c_str(), b.c_str());
    return out;
}

}  // namespace

std::string reassignConfirmationText(const std::string& accountName, const std::string& profileName) {
    return format2(text::kReassignConfirmFormat, accountName, profileName);
}

std::string whoWillBeUsingText(const std::string& accountName) {
    return format2(text::kWhoWillBeUsingFormat, accountName, {});
}

// --- Step 1 ------------------------------------------------------------------------------------

std::shared_ptr<ReassignAccountPresenter> ReassignAccountPresenter::create(ScreenDependencies deps,
                                                                           std::function<void()> render) {
    return std::shared_ptr<ReassignAccountPresenter>(new ReassignAccountPresenter(std::move(deps), std::move(render)));
}

ReassignAccountPresenter::ReassignAccountPresenter(ScreenDependencies deps, std::function<void()> render)
    : deps_(std::move(deps)), render_(std::move(render)) {}

void ReassignAccountPresenter::viewDidLoad() {
    const ui::KavloMapping mapping = deps_.app->mapping.value_or(ui::KavloMapping{});
    state_.currentProfileSelected = 0;
    state_.systemUsers = listAccounts(deps_.localAccounts ? deps_.localAccounts() : std::vector<ui::SystemUser>{},
                                      AccountOrder::administratorsFirst, mapping);
    state_.nextEnabled = !state_.systemUsers.empty();
    render();
}

void ReassignAccountPresenter::handleProfileClick(std::int64_t tag) {
    if (tag < 0 || tag >= static_cast<std::int64_t>(state_.systemUsers.size())) return;
    state_.currentProfileSelected = tag;
    log::info("Profile clicked");
    log::info("INDEX === ", state_.systemUsers[static_cast<std::size_t>(tag)].name);
    log::info("INDEX === ", tag);
    render();
}

void ReassignAccountPresenter::nextButtonPressed() {
    const auto index = state_.currentProfileSelected;
    // No account listed: there is nothing to reassign.
    if (index < 0 || index >= static_cast<std::int64_t>(state_.systemUsers.size())) return;
    const ui::SystemUser& account = state_.systemUsers[static_cast<std::size_t>(index)];
    const auto& record = deps_.app->parentModeMapping;
    if (record && record->key == account.uuid) {
        log::info("Show PopUp to disable ParentMode!");
        state_.popUpShown = true;
        render();
        return;
    }
    ScreenRequest request(screen::kReassignChildUserSelection);
    request.systemUser = account;
    deps_.navigator->show(request);
}

void ReassignAccountPresenter::popUpContinueButtonPressed() {
    state_.popUpShown = false;
    render();
}

// --- Step 2 ------------------------------------------------------------------------------------

std::shared_ptr<ReassignProfilePresenter> ReassignProfilePresenter::create(ScreenDependencies deps,
                                                                           std::shared_ptr<ControlPort> control,
                                                                           ui::SystemUser systemUser,
                                                                           std::function<void()> render) {
    return std::shared_ptr<ReassignProfilePresenter>(
        new ReassignProfilePresenter(std::move(deps), std::move(control), std::move(systemUser), std::move(render)));
}

ReassignProfilePresenter::ReassignProfilePresenter(ScreenDependencies deps, std::shared_ptr<ControlPort> control,
                                                   ui::SystemUser systemUser, std::function<void()> render)
    : deps_(std::move(deps)),
      control_(std::move(control)),
      systemUser_(std::move(systemUser)),
      render_(std::move(render)) {}

void ReassignProfilePresenter::viewDidLoad() {
    log::info(systemUser_.name);
    state_.kavloProfiles = deps_.app->kavloProfiles.value_or(std::vector<ui::KavloProfilePtr>{});
    state_.currentProfileSelected = 0;
    if (systemUser_.kavloProfile) {
        for (std::size_t i = 0; i < state_.kavloProfiles.size(); ++i) {
            const auto& p = state_.kavloProfiles[i];
            if (p && p->identifier == systemUser_.kavloProfile->identifier) {
                state_.currentProfileSelected = static_cast<std::int64_t>(i);
                break;
            }
        }
    }
    state_.whoWillBeUsing = whoWillBeUsingText(systemUser_.name);
    render();
}

void ReassignProfilePresenter::handleProfileClick(std::int64_t tag) {
    if (state_.popUpShown) return;  // the overlay swallows clicks on the strip
    if (tag < 0 || tag >= static_cast<std::int64_t>(state_.kavloProfiles.size())) return;
    state_.currentProfileSelected = tag;
    const auto& profile = state_.kavloProfiles[static_cast<std::size_t>(tag)];
    state_.confirmationText =
        reassignConfirmationText(systemUser_.name, profile && profile->name ? *profile->name : "");
    log::info("Profile clicked");
    log::info("INDEX === ", tag);
    render();
}

void ReassignProfilePresenter::continueButtonPressed() {
    state_.backShown = false;
    state_.popUpShown = true;
    state_.message.reset();
    render();
}

void ReassignProfilePresenter::confirmationPopUpViewChangeButtonPressed() {
    if (state_.sending) return;
    state_.backShown = true;
    state_.popUpShown = false;
    state_.message.reset();
    render();
}

void ReassignProfilePresenter::confirmationPopUpViewContinueButtonPressed() {
    if (state_.sending) return;
    updateMappingToBackend();
}

void ReassignProfilePresenter::addChildButtonPressed() {
    ScreenRequest request(screen::kAddChildUser);
    request.systemUser = systemUser_;
    request.cameFromViewController = screen::kReassignChildUserSelection;
    deps_.navigator->show(request);
}

ui::KavloProfilePtr ReassignProfilePresenter::chosenProfile() const {
    const auto index = state_.currentProfileSelected;
    if (index < 0 || index >= static_cast<std::int64_t>(state_.kavloProfiles.size())) return nullptr;
    return state_.kavloProfiles[static_cast<std::size_t>(index)];
}

ui::KavloMapping ReassignProfilePresenter::mappingWithChoice() const {
    ui::KavloMapping mapping = deps_.app->mapping.value_or(ui::KavloMapping{});
    if (auto profile = chosenProfile()) {
        auto entry = std::make_shared<ui::KavloProfileUID>();
        entry->kavloProfile = profile;
        entry->uid = systemUser_.uid;
        mapping[systemUser_.uuid] = std::move(entry);
    } else {
        mapping.erase(systemUser_.uuid);
    }
    return mapping;
}

void ReassignProfilePresenter::updateMappingToBackend() {
    ui::KavloMapping proposed = mappingWithChoice();
    auto it = proposed.find(systemUser_.uuid);
    ui::KavloProfileUIDPtr entry = it != proposed.end() ? it->second : nullptr;
    state_.sending = true;
    state_.message.reset();
    render();
    control_->updateMapping(proposed, [weak = weak_from_this(), app = deps_.app, navigator = deps_.navigator,
                                       uuid = systemUser_.uuid, entry](OptError error) {
        auto self = weak.lock();
        if (error) {
            if (endIfSessionGone(*error, *app, *navigator)) return;
            if (!self) return;
            self->state_.sending = false;
            self->state_.message = text::kMappingNotSaved + error->localizedDescription();
            self->render();
            return;
        }
        // Taken: only this account's entry changes in the application's mapping.
        if (!app->mapping) app->mapping.emplace();
        if (entry) (*app->mapping)[uuid] = entry;
        else app->mapping->erase(uuid);
        if (self) navigator->show(ScreenRequest(screen::kHome));
    });
}

}  // namespace kavlo::control
