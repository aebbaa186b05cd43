// The account as the proxy reads it (Base/AccountView.h).

#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Accounts/KavloUser.h"

namespace kavlo {

namespace {

ProfileFacts factsOf(const KavloProfile& profile) { return ProfileFacts{profile.identifier(), profile.token()}; }

}  // namespace

AccountStatus KavloUser::accountStatus() const {
    AccountStatus status;
    if (OptError error = syncError()) status.syncErrorCode = error->code;
    status.failingSince = failingSince();
    status.deviceStatus = deviceStatus();
    status.authenticationInProgress = isAuthenticationInProgress();
    return status;
}

std::optional<ProfileFacts> KavloUser::profileFactsForUID(std::int64_t uid) const {
    const KavloProfilePtr profile = kavloProfileForUID(uid);
    if (!profile) return std::nullopt;
    return factsOf(*profile);
}

bool KavloUser::profileExemptsNetwork(std::int64_t uid, const std::optional<std::string>& address) const {
    const KavloProfilePtr profile = kavloProfileForUID(uid);
    return profile && profile->shouldExemptNetworkWithAddress(address);
}

std::vector<ProfileFacts> KavloUser::allProfileFacts() const {
    std::vector<ProfileFacts> out;
    for (const auto& profile : allKavloProfiles()) {
        if (profile) out.push_back(factsOf(*profile));
    }
    return out;
}

}  // namespace kavlo
