#pragma once

// The local accounts as the home, reassign and disable screens list them: grouped by kind in the
// screen's order and joined with the account mapping (each listed account gets its mapped profile,
// and its mapping entry learns the account's user id, which "map" needs).

#include <string>
#include <string_view>
#include <vector>

#include "client/KavloProfileUID.h"
#include "client/SystemUser.h"

namespace kavlo::control {

enum class AccountOrder {
    standardFirst,  // standard, guest, administrator (home)
    adminFirst,     // administrator, standard, guest (reassign, disable)
};

// `accounts` in directory order; each group keeps that order.
std::vector<ui::SystemUser> listAccounts(std::vector<ui::SystemUser> accounts, AccountOrder order,
                                         const ui::KavloMapping& mapping);

// "Administrator", "Standard", "Guest"; empty for another type.
std::string accountKindText(std::int32_t type);

// Each word's first letter upper case and the rest lower case (ASCII letters only change).
std::string capitalised(std::string_view text);

// The profile's name as the tiles show it.
std::string profileDisplayName(const ui::KavloProfilePtr& profile);

}  // namespace kavlo::control
