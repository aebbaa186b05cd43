// The least of the profile refresh the sign-in flows need: the child list of the sign-in answer
// becomes the profile store, and the children's filter tokens are fetched. Pictures, dashboard
// addresses, exempted networks and allowances arrive with the full refresh.

#include <utility>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/WebServices/WebServices.h"

namespace kavlo {

void KavloUser::fetchThumbnailForAccount() {}

void KavloUser::updateDashboardURLForProfiles(const std::vector<WSProfileInfo>& /*profiles*/) {}

void KavloUser::updateProfilesWithExemptedNetworks() {}

void KavloUser::fetchThumbnailsForProfiles() {}

void KavloUser::updateProfilesWithScreentimeAllowancesWithCompletionHandler(Completion completion) {
    if (completion) completion(std::nullopt);
}

void KavloUser::updateWithNewProfiles(const std::vector<WSProfileInfo>& list) {
    std::vector<KavloProfilePtr> added;
    {
        WriterLock lock(dataMutex_);
        ProfileStore store;
        for (const WSProfileInfo& info : list) {
            if (!info.identifier || info.identifier->empty()) continue;
            KavloProfilePtr profile;
            if (profiles_) {
                if (auto it = profiles_->find(*info.identifier); it != profiles_->end()) profile = it->second;
            }
            if (!profile) {
                profile = std::make_shared<KavloProfile>();
                profile->setIdentifier(info.identifier);
                added.push_back(profile);
            }
            // A child's filter token stays: the sign-in list carries none.
            profile->setName(info.name);
            profile->setAge(info.age.value_or(Value()));
            profile->setGender(info.gender);
            profile->setThumbnailURL(info.thumbnailURL);
            profile->setSorvelId(info.sorvelId);
            profile->setOld_identifier(info.oldIdentifier);
            store[*info.identifier] = std::move(profile);
        }
        profiles_ = std::move(store);
    }
    if (auto* d = delegate()) d->didAddKavloProfiles(added);
}

void KavloUser::updateProfilesWithFilterTokens() {
    if (!webServices_) return;
    std::weak_ptr<KavloUser> weak = weak_from_this();
    webServices_->getFilterTokensWithCompletionHandler(
        [weak](std::optional<std::vector<WSFilterToken>> tokens, OptError error) {
            auto self = weak.lock();
            if (!self) return;
            if (error || !tokens) {
                log::warn("KavloUser: filter tokens not fetched: ",
                          error ? error->localizedDescription() : std::string("no answer"));
                return;
            }
            for (const WSFilterToken& token : *tokens) {
                if (token.filterToken.empty() || token.filterToken == "<null>") continue;
                if (auto profile = self->kavloProfileForIdentifier(token.managedUserId)) {
                    profile->setToken(token.filterToken);
                }
            }
            self->persistData();
        });
}

}  // namespace kavlo
