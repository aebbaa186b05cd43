#include "apps/control/core/HomePresenter.h"

#include "apps/control/core/AccountList.h"
#include "apps/control/core/ScreenIds.h"
#include "platform/log/Log.h"

namespace kavlo::control {

std::shared_ptr<HomePresenter> HomePresenter::create(ScreenDependencies deps, std::function<void()> render) {
    return std::shared_ptr<HomePresenter>(new HomePresenter(std::move(deps), std::move(render)));
}

HomePresenter::HomePresenter(ScreenDependencies deps, std::function<void()> render)
    : deps_(std::move(deps)), render_(std::move(render)) {}

std::string HomePresenter::profileLine(const ui::SystemUser& account) {
    return account.kavloProfile ? profileDisplayName(account.kavloProfile) : text::kFilteringDisabled;
}

void HomePresenter::viewDidLoad() {
    mapping_ = deps_.app->mapping.value_or(ui::KavloMapping{});
    state_.systemUsers = listAccounts(deps_.localAccounts ? deps_.localAccounts() : std::vector<ui::SystemUser>{},
                                      AccountOrder::standardFirst, mapping_);
    state_.currentProfileSelected = -1;
    state_.popUpShown = false;
    if (render_) render_();
}

void HomePresenter::handleProfileClick(std::int64_t tag) {
    if (tag < 0 || tag >= static_cast<std::int64_t>(state_.systemUsers.size())) return;
    state_.currentProfileSelected = tag;
    const ui::SystemUser& account = state_.systemUsers[static_cast<std::size_t>(tag)];
    const auto& record = deps_.app->parentModeMapping;
    if (record && record->key == account.uuid) {
        log::info("Show PopUp to disable ParentMode!");
        state_.popUpShown = true;
        if (render_) render_();
        return;
    }
    log::info("INDEX === ", account.name);
    log::info("INDEX === ", tag);
    ScreenRequest request(screen::kReassignChildUserSelection);
    request.systemUser = account;
    deps_.navigator->show(request);
}

void HomePresenter::popUpContinueButtonPressed() {
    state_.popUpShown = false;
    if (render_) render_();
}

}  // namespace kavlo::control
