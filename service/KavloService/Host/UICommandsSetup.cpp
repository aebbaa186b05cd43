// Control commands "register" and "map" (both need the login token). "map" replaces the whole
// mapping of local users to child profiles through the account's one mapping writer; each change
// reaches the redirector through the service's report handler. The work runs on the account's
// task queue, in order with the account's own, and the reply comes once the new mapping is on
// disk. A request with an entry that cannot be applied changes nothing: a mistaken or forged
// entry must never unmap a child, and root or the service's own account is never filtered.

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/AsciiText.h"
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
    std::string profileid;
    std::optional<std::string> uuid;
};

// Names the entry at `index` of the request (the parent's application shows it) and logs it.
Error refusedEntry(std::size_t index, const std::string& why) {
    const std::string message = "mapping[" + std::to_string(index) + "]: " + why;
    log::info("UIResponse: map refused, nothing changed: ", message);
    return KavloErrors::errorWithCode(kavloerror::kMissingParameter, message);
}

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
    // The form of each entry is checked here; the users and profiles they name on the account's
    // queue, where the local accounts are read and the mapping is written.
    std::vector<MapEntry> entries;
    std::set<std::int64_t> named;
    const Array& items = *mapping->asArray();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Dictionary* entry = items[i].asDictionary();
        if (!entry) return completion(std::nullopt, refusedEntry(i, "not a dictionary"));
        auto uidText = uiparams::text(entry, "uid");
        auto uid = uidText ? decimalIntegerFromText(*uidText) : std::nullopt;
        if (!uid || !isUserId(*uid)) return completion(std::nullopt, refusedEntry(i, "no usable uid"));
        if (!named.insert(*uid).second) {
            return completion(std::nullopt, refusedEntry(i, "uid " + std::to_string(*uid) + " is named twice"));
        }
        auto profileid = uiparams::text(entry, "profileid");
        if (!profileid || ascii::trim(*profileid).empty()) {
            return completion(std::nullopt, refusedEntry(i, "no profileid"));
        }
        const Value* uuid = uiparams::param(entry, "uuid");
        if (uuid && !uuid->isString()) return completion(std::nullopt, refusedEntry(i, "uuid is not text"));
        entries.push_back(MapEntry{*uid, *profileid, uiparams::text(uuid)});
    }
    user->taskQueue()->post([user, entries = std::move(entries), completion = std::move(completion)] {
        std::map<std::int64_t, LocalAccount> accounts;
        if (!entries.empty()) {
            auto listed = user->localAccounts()->accounts();
            if (!listed) {
                log::warn("UIResponse: map refused, nothing changed: the local accounts cannot be listed");
                completion(std::nullopt, KavloErrors::errorWithCode(kavloerror::kMissingParameter,
                                                                    "mapping: the local accounts cannot be listed"));
                return;
            }
            for (auto& account : *listed) accounts.emplace(account.uid, std::move(account));
        }
        const std::int64_t self = ::geteuid();
        std::vector<KavloUser::ProfileAssignment> assignments;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const MapEntry& e = entries[i];
            auto account = accounts.find(e.uid);
            if (e.uid == 0 || e.uid == self || account == accounts.end()) {
                completion(std::nullopt,
                           refusedEntry(i, "uid " + std::to_string(e.uid) + " is not a local user that can be mapped"));
                return;
            }
            if (!user->kavloProfileForIdentifier(e.profileid)) {
                completion(std::nullopt, refusedEntry(i, "no known profile with that profileid"));
                return;
            }
            // A UUID of another account would have the mapping dropped at the next account check.
            if (e.uuid && !ascii::iequals(*e.uuid, account->second.uuid)) {
                completion(std::nullopt, refusedEntry(i, "uuid is not that of user " + std::to_string(e.uid)));
                return;
            }
            assignments.push_back(KavloUser::ProfileAssignment{e.uid, e.profileid, account->second.uuid});
        }
        // Whoever the request does not name is unmapped: it is the whole new mapping.
        user->setKavloProfileUIDMapping(assignments, [completion](const OptError& error) {
            if (error) {
                log::error("UIResponse: map: the new mapping could not be stored: ", error->localizedDescription());
                completion(std::nullopt, error);
                return;
            }
            completion(Dictionary{}, std::nullopt);
        });
    });
}

}  // namespace kavlo
