#include "apps/control/core/DisableFilterPresenter.h"

#include <algorithm>

#include "apps/control/core/AccountList.h"
#include "apps/control/core/ReassignPresenter.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SessionCheck.h"
#include "platform/log/Log.h"

namespace kavlo::control {

std::string namesListText(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    if (!names.empty()) out += ".";
    return out;
}

bool DisableFilterViewState::isSelected(std::int64_t index) const {
    return std::find(macUsersSelected.begin(), macUsersSelected.end(), index) != macUsersSelected.end();
}

const char* DisableFilterViewState::tickImage(std::size_t index) const {
    if (!hasTick(index)) return nullptr;
    return isSelected(static_cast<std::int64_t>(index)) ? text::kCheckMarkSelected : text::kCheckMarkNormal;
}

std::shared_ptr<DisableFilterPresenter> DisableFilterPresenter::create(ScreenDependencies deps,
                                                                       std::shared_ptr<ControlPort> control,
                                                                       std::function<void()> render) {
    return std::shared_ptr<DisableFilterPresenter>(
        new DisableFilterPresenter(std::move(deps), std::move(control), std::move(render)));
}

DisableFilterPresenter::DisableFilterPresenter(ScreenDependencies deps, std::shared_ptr<ControlPort> control,
                                               std::function<void()> render)
    : deps_(std::move(deps)), control_(std::move(control)), render_(std::move(render)) {}

void DisableFilterPresenter::viewDidLoad() {
    const ui::KavloMapping mapping = deps_.app->mapping.value_or(ui::KavloMapping{});
    state_.macUsersSelected.clear();
    state_.systemUsers = listAccounts(deps_.localAccounts ? deps_.localAccounts() : std::vector<ui::SystemUser>{},
                                      AccountOrder::administratorsFirst, mapping);
    state_.disableEnabled = false;
    render();
}

void DisableFilterPresenter::handleProfileClick(std::int64_t tag) {
    if (state_.popUpShown || tag < 0 || tag >= static_cast<std::int64_t>(state_.systemUsers.size())) return;
    if (state_.hasTick(static_cast<std::size_t>(tag))) {
        auto& chosen = state_.macUsersSelected;
        auto it = std::find(chosen.begin(), chosen.end(), tag);
        if (it != chosen.end()) chosen.erase(it);
        else chosen.push_back(tag);
    }
    state_.disableEnabled = !state_.macUsersSelected.empty();
    log::info("Profile clicked");
    log::info("INDEX === ", state_.systemUsers[static_cast<std::size_t>(tag)].name);
    log::info("INDEX === ", tag);
    render();
}

void DisableFilterPresenter::disableKavloFilterButtonPressed() {
    if (state_.macUsersSelected.empty()) return;
    std::vector<std::string> names;
    for (auto index : state_.macUsersSelected)
        names.push_back(state_.systemUsers[static_cast<std::size_t>(index)].name);
    state_.confirmationText = text::kDisablePrefix + namesListText(names);
    state_.popUpShown = true;
    state_.message.reset();
    render();
}

void DisableFilterPresenter::confirmationPopUpViewCancelButtonPressed() {
    if (state_.sending) return;
    state_.popUpShown = false;
    state_.message.reset();
    render();
}

ui::KavloMapping DisableFilterPresenter::mappingWithoutChosen() const {
    ui::KavloMapping mapping = deps_.app->mapping.value_or(ui::KavloMapping{});
    for (auto index : state_.macUsersSelected) mapping.erase(state_.systemUsers[static_cast<std::size_t>(index)].uuid);
    return mapping;
}

void DisableFilterPresenter::confirmationPopUpViewContinueButtonPressed() {
    if (state_.sending || state_.macUsersSelected.empty()) return;
    std::vector<std::string> uuids;
    for (auto index : state_.macUsersSelected)
        uuids.push_back(state_.systemUsers[static_cast<std::size_t>(index)].uuid);
    state_.sending = true;
    state_.message.reset();
    render();
    control_->updateMapping(mappingWithoutChosen(), [weak = weak_from_this(), app = deps_.app,
                                                     navigator = deps_.navigator, uuids](OptError error) {
        auto self = weak.lock();
        if (error) {
            if (endIfSessionGone(*error, *app, *navigator)) return;
            if (!self) return;
            self->state_.sending = false;
            self->state_.message = text::kMappingNotSaved + error->localizedDescription();
            self->render();
            return;
        }
        // Taken: the chosen accounts leave the application's mapping.
        if (app->mapping) {
            for (const auto& uuid : uuids) app->mapping->erase(uuid);
        }
        if (self) navigator->show(ScreenRequest(screen::kHome));
    });
}

}  // namespace kavlo::control
