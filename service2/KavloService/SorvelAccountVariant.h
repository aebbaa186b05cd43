#pragma once

// The older edition's account: profiles stored with their filter level and the picture's bytes,
// the filter-level map ("FIDNAMEMAP_KEY") in the record instead of the account identifier, the
// migration status from each sign-in, the filter-level refresh after each merge (a child whose
// summary shows categories, social media or videos set by the parent is "Custom"), the global
// filter levels fetched after an interactive sign-in, and the periodic login in its caller's
// turn. Pictures are kept in the profile, fetched over https or http.

#include <map>
#include <string>

#include "service/KavloService/Accounts/AccountVariant.h"
#include "service/KavloService/Accounts/KavloUser.h"

namespace kavlo {

class SorvelAccountVariant final : public AccountVariant {
public:
    static constexpr const char* kCustomLevel = "Custom";

    static std::shared_ptr<const SorvelAccountVariant> shared();
    // Filter-level identifier -> name used while the record holds none.
    static const KavloUser::LevelNames& defaultFilterLevels();

    KavloProfilePtr profileFromDictionary(const Dictionary& dictionary, double nowUnix) const override;
    std::optional<Dictionary> dictionaryFromProfile(const KavloProfilePtr& profile) const override;
    void restore(KavloUser& user, const Dictionary& record) const override;
    void persist(const KavloUser& user, Dictionary& record) const override;
    void takeLoginInfo(KavloUser& user, const WSLoginInfo& info, bool interactive) const override;
    void afterMerge(KavloUser& user, const std::vector<KavloProfilePtr>& received) const override;
    void afterNetworks(KavloUser&) const override {}
    void afterInteractiveLogin(KavloUser& user) const override;
    bool periodicLoginInTurn() const override { return true; }
    bool picturesAsFiles() const override { return false; }
    bool picturesOverPlainHTTP() const override { return true; }

    // Asks for every child's filter summary and turns the level of each child whose parent set
    // categories, social media or videos into "Custom"; persists then when registered.
    static void updateProfilesWithFilterLevel(KavloUser& user);
    // Replaces the account's filter-level map with the server's list; a failure keeps it.
    static void updateGlobalFilterLevels(KavloUser& user);
    // The name the account's map gives the profile's level; "Custom" when it names none.
    static std::string levelName(const KavloUser& user, const KavloProfile& profile);
};

}  // namespace kavlo
