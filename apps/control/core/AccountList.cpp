#include "apps/control/core/AccountList.h"

#include "apps/common/core/Initials.h"

namespace kavlo::control {

std::vector<ui::SystemUser> listAccounts(std::vector<ui::SystemUser> accounts, AccountOrder order,
                                         const ui::KavloMapping& mapping) {
    apps::joinMapping(accounts, mapping);
    apps::regroup(accounts, order);
    return accounts;
}

std::string profileDisplayName(const ui::KavloProfilePtr& profile) {
    return profile && profile->name ? apps::capitalised(*profile->name) : std::string();
}

}  // namespace kavlo::control
