#pragma once

// The computer's accounts as the control application's screens list them: the local accounts
// (uid range, login shell, the administrators' and guests' groups, the AccountsService picture,
// the UUID every program computes the same way), as `SystemUser` records in the order a screen
// wants, joined with the screen's mapping.

#include <optional>
#include <string>
#include <vector>

#include "client/KavloProfileUID.h"
#include "client/SystemUser.h"

namespace kavlo {
class LocalAccounts;
struct LocalAccount;
}  // namespace kavlo

namespace kavlo::apps {

inline constexpr std::int32_t kAdministratorType = 0;
inline constexpr std::int32_t kStandardType = 1;
inline constexpr std::int32_t kGuestType = 2;

enum class AccountOrder {
    directory,            // as the accounts file lists them
    administratorsFirst,  // administrators, standard accounts, guests
    standardFirst,        // standard accounts, guests, administrators (the home screen)
};

ui::SystemUser systemUserFrom(const LocalAccount& account);

// The listed accounts in the files' order; none when the listing failed (which is not "no
// accounts"). An account without a name or a UUID is left out.
std::optional<std::vector<ui::SystemUser>> listSystemUsers(const LocalAccounts& accounts);

// Stable regrouping by type; a type outside 0-2 counts as standard.
void regroup(std::vector<ui::SystemUser>& users, AccountOrder order);

// Each account gets the profile of its mapping entry (or none), and the entry gets the account's
// uid. The entries are shared objects, so whoever holds the same entries sees the uid.
void joinMapping(std::vector<ui::SystemUser>& users, const ui::KavloMapping& mapping);

// The screens' listing: a new, non-empty listing replaces `systemUsers` (an empty or failed one
// keeps what it held), then the join and the regrouping run on what `systemUsers` holds.
void loadSystemUserInfo(const LocalAccounts& accounts, std::vector<ui::SystemUser>& systemUsers,
                        const ui::KavloMapping* mapping, AccountOrder order);

// "Administrator", "Standard", "Guest"; empty for any other type.
std::string accountTypeText(std::int32_t type);

}  // namespace kavlo::apps
