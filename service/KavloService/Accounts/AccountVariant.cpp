#include "service/KavloService/Accounts/AccountVariant.h"

#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Accounts/KavloUserSteps.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo {

namespace {

class NewerAccountVariant final : public AccountVariant {
public:
    KavloProfilePtr profileFromDictionary(const Dictionary& dictionary, double nowUnix) const override {
        return KavloUser::profileFromDictionary(dictionary, nowUnix);
    }
    std::optional<Dictionary> dictionaryFromProfile(const KavloProfilePtr& profile) const override {
        return KavloUser::dictionaryFromProfile(profile);
    }
    void restore(KavloUser& user, const Dictionary& record) const override {
        auto it = record.find(KavloUser::kAccountIdKey);
        if (it != record.end() && it->second.isString()) user.setUserAccountId(*it->second.asString());
    }
    void persist(const KavloUser& user, Dictionary& record) const override {
        if (auto id = user.userAccountId()) record[KavloUser::kAccountIdKey] = *id;
    }
    void takeLoginInfo(KavloUser& user, const WSLoginInfo& info, bool) const override {
        user.setUserAccountId(signin::textOf(info.userAccountId));
        user.setUserName(signin::textOf(info.userName));
        user.setMigrationStatus(info.migrationStatus);
        if (info.userAccountThumbnail) user.setUserThumbnailURL(info.userAccountThumbnail);
    }
    void afterMerge(KavloUser& user, const std::vector<KavloProfilePtr>& received) const override {
        user.updateDashboardURLForProfiles(received);
    }
    void afterNetworks(KavloUser& user) const override {
        user.updateProfilesWithScreentimeAllowancesWithCompletionHandler(nullptr);
    }
    void afterInteractiveLogin(KavloUser&) const override {}
    bool periodicLoginInTurn() const override { return false; }
    bool picturesAsFiles() const override { return true; }
    bool picturesOverPlainHTTP() const override { return false; }
};

}  // namespace

std::shared_ptr<const AccountVariant> AccountVariant::newer() {
    static const auto kNewer = std::make_shared<const NewerAccountVariant>();
    return kNewer;
}

}  // namespace kavlo
