#include "apps/common/core/LocalUsers.h"

#include <algorithm>

#include "platform/accounts/LocalAccounts.h"

namespace kavlo::apps {

ui::SystemUser systemUserFrom(const LocalAccount& account) {
    ui::SystemUser user;
    user.name = account.realName.empty() ? account.name : account.realName;
    user.uid = std::to_string(account.uid);
    user.uuid = account.uuid;
    user.admin = account.isAdmin;
    user.type = account.isAdmin ? kAdministratorType : account.isGuest ? kGuestType : kStandardType;
    user.picturePath = account.picturePath;
    return user;
}

std::optional<std::vector<ui::SystemUser>> listSystemUsers(const LocalAccounts& accounts) {
    auto list = accounts.accounts();
    if (!list) return std::nullopt;
    std::vector<ui::SystemUser> out;
    for (const auto& account : *list) {
        // No identity to show or to map: not listed.
        if (account.name.empty() || account.uuid.empty()) continue;
        out.push_back(systemUserFrom(account));
    }
    return out;
}

void regroup(std::vector<ui::SystemUser>& users, AccountOrder order) {
    if (order == AccountOrder::directory) return;
    auto rank = [order](const ui::SystemUser& u) {
        const int type = (u.type == kAdministratorType || u.type == kGuestType) ? u.type : kStandardType;
        if (order == AccountOrder::administratorsFirst)
            return type == kAdministratorType ? 0 : type == kStandardType ? 1 : 2;
        return type == kStandardType ? 0 : type == kGuestType ? 1 : 2;
    };
    std::stable_sort(users.begin(), users.end(),
                     [&](const ui::SystemUser& a, const ui::SystemUser& b) { return rank(a) < rank(b); });
}

void joinMapping(std::vector<ui::SystemUser>& users, const ui::KavloMapping& mapping) {
    for (auto& user : users) {
        auto it = mapping.find(user.uuid);
        if (it == mapping.end() || !it->second) {
            user.kavloProfile = nullptr;
            continue;
        }
        user.kavloProfile = it->second->kavloProfile;
        it->second->uid = user.uid;
    }
}

void loadSystemUserInfo(const LocalAccounts& accounts, std::vector<ui::SystemUser>& systemUsers,
                        const ui::KavloMapping* mapping, AccountOrder order) {
    if (auto listed = listSystemUsers(accounts); listed && !listed->empty()) systemUsers = std::move(*listed);
    if (mapping) joinMapping(systemUsers, *mapping);
    regroup(systemUsers, order);
}

std::string accountTypeText(std::int32_t type) {
    switch (type) {
        case kAdministratorType: return "Administrator";
        case kStandardType: return "Standard";
        case kGuestType: return "Guest";
        default: return {};
    }
}

}  // namespace kavlo::apps
