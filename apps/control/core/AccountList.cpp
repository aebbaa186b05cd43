#include "apps/control/core/AccountList.h"

#include <algorithm>

namespace kavlo::control {

std::vector<ui::SystemUser> listAccounts(std::vector<ui::SystemUser> accounts, AccountOrder order,
                                         const ui::KavloMapping& mapping) {
    for (auto& account : accounts) {
        auto it = mapping.find(account.uuid);
        account.kavloProfile = it != mapping.end() && it->second ? it->second->kavloProfile : nullptr;
        if (it != mapping.end() && it->second) it->second->uid = account.uid;
    }
    auto rank = [order](const ui::SystemUser& a) {
        const int standard = a.type == 0 ? 0 : a.type == 2 ? 2 : 1;  // 0 admin, 1 standard, 2 guest
        if (order == AccountOrder::adminFirst) return standard;
        return standard == 0 ? 2 : standard - 1;
    };
    std::stable_sort(accounts.begin(), accounts.end(),
                     [&](const ui::SystemUser& a, const ui::SystemUser& b) { return rank(a) < rank(b); });
    return accounts;
}

std::string accountKindText(std::int32_t type) {
    switch (type) {
        case 0: return "Administrator";
        case 1: return "Standard";
        case 2: return "Guest";
        default: return {};
    }
}

std::string capitalised(std::string_view text) {
    std::string out(text);
    bool start = true;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u == ' ' || u == '\t' || u == '\n') {
            start = true;
            continue;
        }
        if (u >= 'a' && u <= 'z' && start) c = static_cast<char>(u - 32);
        else if (u >= 'A' && u <= 'Z' && !start) c = static_cast<char>(u + 32);
        start = false;
    }
    return out;
}

std::string profileDisplayName(const ui::KavloProfilePtr& profile) {
    return profile && profile->name ? capitalised(*profile->name) : std::string();
}

}  // namespace kavlo::control
