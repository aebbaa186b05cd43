// "map": the request's "mapping" array is the whole new mapping of local users to child
// profiles, written through the account's one mapping writer; every mapped user the request
// does not name is unmapped.

#include <set>
#include <string>

#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"

namespace kavlo {

void HTTPUIResponse::mapCommandWithParams(const Dictionary* params, Completion completion) {
    auto entry = params ? params->find("mapping") : Dictionary::const_iterator{};
    if (!params || entry == params->end() || !entry->second.isArray()) {
        return completion(std::nullopt, KavloErrors::standardError(kavloerror::kMissingParameter));
    }
    auto user = context_->user();
    if (!user) return notAvailable(completion);
    // By number, so a user written "0501" in the request is the stored 501 and stays mapped.
    std::set<std::int64_t> rest;
    for (const auto& [uidText, identifier] : user->allKavloProfileUIDMapping()) {
        if (auto uid = KavloUser::uidFromText(uidText)) rest.insert(*uid);
    }
    for (const Value& item : *entry->second.asArray()) {
        const std::string* uidText = item.stringFor("uid");
        auto uid = uidText ? decimalIntegerFromText(*uidText) : std::nullopt;
        if (!uid) continue;
        rest.erase(*uid);
        const std::string* profileId = item.stringFor("profileid");
        const std::string* uuid = item.stringFor("uuid");
        user->setKavloProfile(profileId ? KavloUser::Text(*profileId) : std::nullopt, *uid,
                              uuid ? KavloUser::Text(*uuid) : std::nullopt);
    }
    for (std::int64_t uid : rest) user->setKavloProfile(std::nullopt, uid, std::nullopt);
    completion(Dictionary{}, std::nullopt);
}

}  // namespace kavlo
