#pragma once

// The local accounts as the home, reassign and disable screens list them: joined with the
// account mapping (each listed account gets its mapped profile, and its mapping entry learns the
// account's user id, which "map" needs) and grouped in the screen's order.

#include <string>
#include <vector>

#include "apps/common/core/LocalUsers.h"
#include "client/KavloProfileUID.h"
#include "client/SystemUser.h"

namespace kavlo::control {

using apps::AccountOrder;

// `accounts` in directory order; each group keeps that order.
std::vector<ui::SystemUser> listAccounts(std::vector<ui::SystemUser> accounts, AccountOrder order,
                                         const ui::KavloMapping& mapping);

// The profile's name as the tiles show it (capitalised).
std::string profileDisplayName(const ui::KavloProfilePtr& profile);

}  // namespace kavlo::control
