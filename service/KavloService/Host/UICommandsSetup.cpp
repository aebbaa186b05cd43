// Control commands "register" and "map" (both need the login token). "map" replaces the whole
// mapping of local users to child profiles through the account's one mapping writer; each change
// reaches the redirector through the service's report handler. The work runs on the account's
// task queue, in order with the account's own, and the reply comes from there.

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUser.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Host/HTTPUIResponse.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Host/UICommandParams.h"

namespace kavlo {

namespace {

// A user id of this system: uid_t's range, without (uid_t)-1, which means "no user". Others
// would make the redirector's whole ruleset fail to load.
bool isUserId(std::int64_t uid) { return uid >= 0 && uid < std::numeric_limits<std::uint32_t>::max(); }

struct MapEntry {
    std::int64_t uid;
    std::optional<std::string> profileid;
    std::optional<std::string> uuid;
};

}  // namespace

void HTTPUIResponse::registerDeviceCommandWithParams(const Dictionary* params, Completion completion) {
    (void)params;
    auto user = context_->user();
    if (!user) return notAvailable(completion);
    // Registration runs on in the background and reports through the account's delegate.
    user->registerDeviceWithCompletionHandler();
    completion(Dictionary{}, std::nullopt);
}

void HTTPUIResponse::mapCommandWithParams(const Dictionary* params, Completion completion) {
    const Value* mapping = uiparams::param(params, "mapping");
    if (!mapping || !mapping->isArray()) {
        completion(std::nullopt, KavloErrors::errorWithCode(kavloerror::kMissingParameter, "TODO"));
        return;
    }
    auto user = context_->user();
    if (!user) return notAvailable(completion);
    std::vector<MapEntry> entries;
    for (const Value& item : *mapping->asArray()) {
        const Dictionary* entry = item.asDictionary();
        auto uidText = uiparams::text(entry, "uid");
        auto uid = uidText ? decimalIntegerFromText(*uidText) : std::nullopt;
        if (!uid || !isUserId(*uid)) {
            log::info("UIResponse: map: an entry without a usable uid is skipped");
            continue;
        }
        entries.push_back(MapEntry{*uid, uiparams::text(entry, "profileid"), uiparams::text(entry, "uuid")});
    }
    user->taskQueue()->post([user, entries = std::move(entries), completion = std::move(completion)] {
        // Whoever the request does not name is unmapped: it is the whole new mapping. Users are
        // compared by number, so "0501" names the user stored as 501.
        std::set<std::int64_t> rest;
        for (const auto& [key, identifier] : user->allKavloProfileUIDMapping()) {
            if (auto uid = KavloUser::uidFromText(key)) rest.insert(*uid);
        }
        for (const auto& e : entries) {
            rest.erase(e.uid);
            user->setKavloProfile(e.profileid, e.uid, e.uuid);
        }
        for (std::int64_t uid : rest) user->setKavloProfile(std::nullopt, uid, std::nullopt);
        completion(Dictionary{}, std::nullopt);
    });
}

}  // namespace kavlo
