#include "service/KavloService/Accounts/KavloUser.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"
#include "service/KavloService/Accounts/ValueReading.h"
#include "service/KavloService/Base/KavloDevice.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/Base/PersistentData.h"

namespace kavlo {

namespace {

using Text = KavloUser::Text;
using UidMap = KavloUser::UidMap;

Text textFor(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

double doubleFor(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end()) return 0;
    return it->second.asNumber().value_or(0);
}

std::int64_t integerFor(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? 0 : integerValue(it->second);
}

void putText(Dictionary& d, const char* key, const Text& value) {
    if (value) d[key] = *value;
}

// A stored map keyed by user-id text. Two texts of one number ("0501", "501") keep the entry
// under the plain form; texts that are not a user id name nobody and are dropped.
std::optional<UidMap> uidMapFromDictionary(const Dictionary& dictionary, const char* what) {
    UidMap map;
    for (const auto& [key, value] : dictionary) {
        auto uid = KavloUser::uidFromText(key);
        const std::string* text = value.asString();
        if (!uid || text == nullptr) {
            log::warn("KavloUser: dropping the stored ", what, " entry \"", key, "\"");
            continue;
        }
        auto [it, inserted] = map.emplace(*uid, *text);
        if (!inserted && std::to_string(*uid) == key) it->second = *text;
    }
    if (map.empty()) return std::nullopt;
    return map;
}

Dictionary dictionaryFromUidMap(const UidMap& map) {
    Dictionary d;
    for (const auto& [uid, value] : map) d[std::to_string(uid)] = value;
    return d;
}

Dictionary dictionaryFromStore(const AccountVariant& variant, const std::optional<KavloUser::ProfileStore>& store) {
    Dictionary d;
    if (!store) return d;
    for (const auto& [key, profile] : *store) {
        auto stored = variant.dictionaryFromProfile(profile);
        if (!stored) continue;
        d[profile->identifier().value_or(key)] = std::move(*stored);
    }
    return d;
}

}  // namespace

KavloUser::KavloUser(std::shared_ptr<KavloDevice> kavloDevice, std::shared_ptr<KavloEDM> kavloEDM,
                     std::shared_ptr<AccountBackend> webServices, std::shared_ptr<PersistentData> persistentData,
                     KavloUserDelegate* delegate, LocalAccountsPtr localAccounts, ClockPtr clock,
                     AccountVariantPtr variant)
    : kavloDevice_(std::move(kavloDevice)),
      kavloEDM_(std::move(kavloEDM)),
      webServices_(std::move(webServices)),
      persistentData_(std::move(persistentData)),
      localAccounts_(localAccounts ? std::move(localAccounts) : LocalAccounts::create()),
      clock_(clock ? std::move(clock) : Clock::system()),
      variant_(variant ? std::move(variant) : AccountVariant::newer()),
      delegate_(delegate),
      taskQueue_(DispatchQueue::create("authenticationQueue")) {
    restore();
    if (currentLoginStatus() == kLoginSignedIn && currentDeviceStatus() == kDeviceRegistered) {
        setLoginProgress(100);
    } else if (migratedDevice()) {
        // A record from the older edition: the first account sync is due at once.
        setLastSyncTime(0);
    }
    updateUserMap();
}

KavloUser::~KavloUser() { taskQueue_->shutdown(); }

void KavloUser::restore() {
    auto record = persistentData_ ? persistentData_->secureDictionaryForKey(kRecordKey) : std::nullopt;
    if (!record) {
        // The edition's own entries start from its defaults.
        variant_->restore(*this, Dictionary{});
        return;
    }
    const Dictionary& r = *record;

    if (auto it = r.find(kProfilesKey); it != r.end() && it->second.isDictionary()) {
        setProfilesFromDictionary(*it->second.asDictionary());
    }
    {
        WriterLock lock(dataMutex_);
        email_ = textFor(r, kEmailKey);
        password_ = textFor(r, kPasswordKey);
        if (auto it = r.find(kErrorKey); it != r.end()) syncError_ = Error::fromValue(it->second);
    }
    if (auto it = r.find(kMacUserMapKey); it != r.end() && it->second.isDictionary()) {
        setMacUserMapFromDictionary(*it->second.asDictionary());
    }
    if (auto it = r.find(kMacUserUUIDMapKey); it != r.end() && it->second.isDictionary()) {
        setMacUserUUIDMapFromDictionary(*it->second.asDictionary());
    }
    setLastSyncTime(doubleFor(r, kSyncTimeKey));
    setAuthExpiry(doubleFor(r, kAuthExpiryKey));
    setTimeAdjust(doubleFor(r, kTimeAdjustKey));
    setFailingSince(doubleFor(r, kFailingSinceKey));
    setCurrentLoginStatus(static_cast<std::int32_t>(integerFor(r, kLoginStatusKey)));
    setCurrentDeviceStatus(static_cast<std::int32_t>(integerFor(r, kDeviceStatusKey)));
    if (r.count(kOldDeviceIdKey) != 0) setMigratedDevice(true);
    variant_->restore(*this, r);
}

bool KavloUser::isValidUser() const {
    ReaderLock lock(dataMutex_);
    return email_ && !email_->empty() && password_ && !password_->empty();
}

void KavloUser::resetCredentials(Completion durable) {
    {
        WriterLock lock(dataMutex_);
        email_.reset();
        password_.reset();
        syncError_.reset();
        profiles_.reset();
        macUserProfileMap_.reset();
        macUserUUIDMap_.reset();
    }
    setLastSyncTime(0);
    setAuthExpiry(0);
    setTimeAdjust(0);
    setFailingSince(0);
    setLoginProgress(0);
    setCurrentLoginStatus(0);
    setCurrentDeviceStatus(0);
    if (kavloDevice_) {
        kavloDevice_->setName(kavloDevice_->localizedHostName());
        kavloDevice_->setUuid(std::nullopt);
    }
    log::info("KavloUser: account credentials reset");
    // Reported before the write: a reply that waits for the write comes after the rules follow.
    if (auto* d = delegate()) d->didMapKavloProfile(nullptr, 0);
    persistData(std::move(durable));
}

void KavloUser::persistData() { persistData(nullptr); }

void KavloUser::persistData(Completion durable) {
    if (!persistentData_) {
        if (durable) durable(std::nullopt);
        return;
    }
    {
        MutexLock order(persistMutex_);
        Dictionary record;
        std::optional<ProfileStore> store;
        {
            ReaderLock lock(dataMutex_);
            putText(record, kEmailKey, email_);
            putText(record, kPasswordKey, password_);
            store = profiles_;
            if (macUserProfileMap_) record[kMacUserMapKey] = dictionaryFromUidMap(*macUserProfileMap_);
            if (macUserUUIDMap_) record[kMacUserUUIDMapKey] = dictionaryFromUidMap(*macUserUUIDMap_);
            if (syncError_) record[kErrorKey] = syncError_->toValue();
            record[kSyncTimeKey] = lastSyncTime();
            record[kAuthExpiryKey] = authExpiry();
            record[kTimeAdjustKey] = timeAdjust();
            record[kFailingSinceKey] = failingSince();
            record[kLoginStatusKey] = currentLoginStatus();
            record[kDeviceStatusKey] = currentDeviceStatus();
        }
        variant_->persist(*this, record);
        record[kProfilesKey] = dictionaryFromStore(*variant_, store);
        if (durable) {
            persistentData_->updateSecureDictionary(record, kRecordKey, std::move(durable));
        } else {
            persistentData_->updateSecureDictionary(record, kRecordKey);
        }
    }
    persistentData_->persist();
}

// --- Periodic sync ----------------------------------------------------------------------------

void KavloUser::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(syncUpdateMutex_);
    syncUpdate_ = std::move(block);
}

double KavloUser::nextSyncInterval() {
    if (!isValidUser()) return kInvalidUserSyncInterval;
    const double period = syncRequested()      ? kRequestedSyncInterval
                          : syncAfterRestart() ? kSyncAfterRestartInterval
                                               : kDefaultSyncInterval;
    const double last = std::max(lastSyncTime(), lastSyncPass_.load());
    const double now = clock_->absoluteNow();
    if (now >= last + period) return 0;
    return last + period - now;
}

// --- Profiles and user maps -------------------------------------------------------------------

KavloProfilePtr KavloUser::kavloProfileForIdentifier(std::string_view identifier) const {
    ReaderLock lock(dataMutex_);
    if (!profiles_) return nullptr;
    auto it = profiles_->find(identifier);
    return it == profiles_->end() ? nullptr : it->second;
}

std::vector<KavloProfilePtr> KavloUser::allKavloProfiles() const {
    ReaderLock lock(dataMutex_);
    std::vector<KavloProfilePtr> list;
    if (!profiles_) return list;
    for (const auto& entry : *profiles_) list.push_back(entry.second);
    return list;
}

std::map<std::string, std::string> KavloUser::allKavloProfileUIDMapping() const {
    ReaderLock lock(dataMutex_);
    std::map<std::string, std::string> map;
    if (!macUserProfileMap_) return map;
    for (const auto& [uid, identifier] : *macUserProfileMap_) map[std::to_string(uid)] = identifier;
    return map;
}

KavloProfilePtr KavloUser::kavloProfileForUID(std::int64_t uid) const {
    ReaderLock lock(dataMutex_);
    if (!macUserProfileMap_ || !profiles_) return nullptr;
    auto mapped = macUserProfileMap_->find(uid);
    if (mapped == macUserProfileMap_->end()) return nullptr;
    auto it = profiles_->find(mapped->second);
    return it == profiles_->end() ? nullptr : it->second;
}

Text KavloUser::uuidForUID(std::int64_t uid) const {
    ReaderLock lock(dataMutex_);
    if (!macUserUUIDMap_) return std::nullopt;
    auto it = macUserUUIDMap_->find(uid);
    if (it == macUserUUIDMap_->end()) return std::nullopt;
    return it->second;
}

std::optional<Dictionary> KavloUser::allParentModeMapping() const {
    ReaderLock lock(dataMutex_);
    return parentModeDict_;
}

void KavloUser::setKavloProfile(const Text& identifier, std::int64_t uid, const Text& uuid) {
    KavloProfilePtr profile;
    {
        WriterLock lock(dataMutex_);
        if (identifier && profiles_) {
            if (auto it = profiles_->find(*identifier); it != profiles_->end()) profile = it->second;
        }
        if (!macUserProfileMap_) macUserProfileMap_.emplace();
        if (!macUserUUIDMap_) macUserUUIDMap_.emplace();
        if (profile) {
            (*macUserProfileMap_)[uid] = profile->identifier().value_or(*identifier);
        } else {
            macUserProfileMap_->erase(uid);
        }
        if (uuid) {
            (*macUserUUIDMap_)[uid] = *uuid;
        } else {
            macUserUUIDMap_->erase(uid);
        }
    }
    log::info("KavloUser: user ", uid, profile ? " mapped to a child profile" : " unmapped");
    persistData();
    if (auto* d = delegate()) d->didMapKavloProfile(profile, uid);
}

void KavloUser::setKavloProfileUIDMapping(const std::vector<ProfileAssignment>& mapping, Completion durable) {
    std::vector<std::pair<std::int64_t, KavloProfilePtr>> changed;
    {
        WriterLock lock(dataMutex_);
        UidMap profileMap;
        UidMap uuidMap;
        std::map<std::int64_t, KavloProfilePtr> mapped;
        for (const auto& entry : mapping) {
            KavloProfilePtr profile;
            if (profiles_) {
                if (auto it = profiles_->find(entry.identifier); it != profiles_->end()) profile = it->second;
            }
            // A later entry for the same user wins, as it would entry by entry.
            mapped[entry.uid] = profile;
            if (profile) {
                profileMap[entry.uid] = profile->identifier().value_or(entry.identifier);
            } else {
                profileMap.erase(entry.uid);
            }
            if (entry.uuid) {
                uuidMap[entry.uid] = *entry.uuid;
            } else {
                uuidMap.erase(entry.uid);
            }
        }
        const UidMap before = macUserProfileMap_.value_or(UidMap{});
        for (const auto& [uid, identifier] : before) {
            if (profileMap.count(uid) == 0) changed.emplace_back(uid, nullptr);
        }
        for (const auto& [uid, identifier] : profileMap) {
            auto old = before.find(uid);
            if (old == before.end() || old->second != identifier) changed.emplace_back(uid, mapped[uid]);
        }
        macUserProfileMap_ = std::move(profileMap);
        macUserUUIDMap_ = std::move(uuidMap);
    }
    for (const auto& [uid, profile] : changed) {
        log::info("KavloUser: user ", uid, profile ? " mapped to a child profile" : " unmapped");
    }
    // One report for the whole change (each one rebuilds the redirector's rules), made before
    // the write, so that the reply, which waits for the write, comes after the rules follow.
    if (auto* d = delegate(); d && !changed.empty()) {
        if (changed.size() == 1) {
            d->didMapKavloProfile(changed.front().second, changed.front().first);
        } else {
            d->didMapKavloProfile(nullptr, 0);
        }
    }
    persistData(std::move(durable));
}

std::optional<UidMap> KavloUser::listedAccounts() const {
    auto accounts = localAccounts_->accounts();
    if (!accounts || accounts->empty()) return std::nullopt;
    UidMap map;
    for (const auto& account : *accounts) map.emplace(account.uid, account.uuid);
    return map;
}

bool KavloUser::updateUserMap() {
    auto listed = listedAccounts();
    if (!listed) {
        // At boot the account sources may not be up yet: never unmap a child on a failed listing.
        log::warn("KavloUser: no local accounts could be listed; the user maps stay as they are");
        return false;
    }
    bool changed = false;
    std::vector<std::int64_t> dropped;
    {
        WriterLock lock(dataMutex_);
        if (macUserProfileMap_) {
            for (const auto& entry : *macUserProfileMap_) {
                const std::int64_t uid = entry.first;
                const std::string* stored = nullptr;
                if (macUserUUIDMap_) {
                    if (auto it = macUserUUIDMap_->find(uid); it != macUserUUIDMap_->end()) stored = &it->second;
                }
                auto current = listed->find(uid);
                if (stored == nullptr || stored->empty()) {
                    if (current != listed->end() && !current->second.empty()) {
                        if (!macUserUUIDMap_) macUserUUIDMap_.emplace();
                        (*macUserUUIDMap_)[uid] = current->second;
                        changed = true;
                    }
                } else if (current == listed->end() || !ascii::iequals(current->second, *stored)) {
                    dropped.push_back(uid);
                    changed = true;
                }
            }
            for (std::int64_t uid : dropped) {
                macUserProfileMap_->erase(uid);
                if (macUserUUIDMap_) macUserUUIDMap_->erase(uid);
            }
        }
    }
    for (std::int64_t uid : dropped) log::info("KavloUser: user ", uid, " is gone or was re-created; mapping dropped");
    if (changed) persistData();
    return changed;
}

void KavloUser::refreshKavloProfileUIDMapping() {
    if (!updateUserMap()) return;
    if (auto* d = delegate()) d->didMapKavloProfile(nullptr, 0);
}

void KavloUser::updateMacUserProfileMapWithMigratedProfiles() {
    {
        WriterLock lock(dataMutex_);
        UidMap rewritten;
        if (macUserProfileMap_ && profiles_) {
            for (const auto& [uid, oldIdentifier] : *macUserProfileMap_) {
                for (const auto& entry : *profiles_) {
                    if (entry.second->old_identifier() != oldIdentifier) continue;
                    if (auto identifier = entry.second->identifier()) rewritten[uid] = *identifier;
                    break;
                }
            }
        }
        macUserProfileMap_ = std::move(rewritten);
    }
    persistData();
}

void KavloUser::setParentModeDictWith(const std::optional<Dictionary>& dictionary) {
    WriterLock lock(dataMutex_);
    if (!dictionary) {
        parentModeDict_.reset();
        return;
    }
    if (!parentModeDict_) parentModeDict_.emplace();
    Dictionary& d = *parentModeDict_;
    auto copy = [&](const char* key, bool removeWhenMissing) {
        if (auto it = dictionary->find(key); it != dictionary->end()) {
            d[key] = it->second;
        } else if (removeWhenMissing) {
            d.erase(key);
        }
    };
    copy("mapping", true);
    copy("key", true);
    copy("durationString", true);
    copy("endDate", false);
}

std::map<std::string, std::string> KavloUser::macUsers() const {
    std::map<std::string, std::string> users;
    auto accounts = localAccounts_->accounts();
    if (!accounts) return users;
    for (const auto& account : *accounts) users.emplace(std::to_string(account.uid), account.uuid);
    return users;
}

// --- Record conversion ------------------------------------------------------------------------

void KavloUser::setProfilesFromDictionary(const Dictionary& dictionary) {
    ProfileStore store;
    const double now = clock_->wallNow();
    for (const auto& [key, value] : dictionary) {
        if (!value.isDictionary()) continue;
        store[key] = variant_->profileFromDictionary(*value.asDictionary(), now);
    }
    if (store.empty()) return;
    WriterLock lock(dataMutex_);
    profiles_ = std::move(store);
}

Dictionary KavloUser::dictionaryFromProfiles() const {
    std::optional<ProfileStore> store;
    {
        ReaderLock lock(dataMutex_);
        store = profiles_;
    }
    return dictionaryFromStore(*variant_, store);
}

KavloProfilePtr KavloUser::profileFromDictionary(const Dictionary& d, double nowUnix) {
    auto profile = std::make_shared<KavloProfile>();
    profile->setIdentifier(textFor(d, kProfileIdKey));
    profile->setName(textFor(d, kProfileNameKey));
    if (auto it = d.find(kProfileAgeKey); it != d.end() && it->second.isNumber()) profile->setAge(it->second);
    profile->setThumbnailURL(textFor(d, kProfileThumbnailURLKey));
    profile->setThumbnail(textFor(d, kProfileThumbnailKey));
    profile->setToken(textFor(d, kProfileTokenKey));
    if (auto it = d.find(kProfileSchedulesKey); it != d.end() && it->second.isArray()) {
        profile->setDailySchedulesInformation(*it->second.asArray());
    }
    profile->rebuildDailyScTimes(nowUnix);
    profile->setDashboardURL(textFor(d, kProfileDashboardURLKey));
    std::vector<ExemptedNetworkAddress> networks;
    if (auto it = d.find(kProfileNetworksKey); it != d.end() && it->second.isArray()) {
        for (const Value& item : *it->second.asArray()) {
            if (const Dictionary* network = item.asDictionary())
                networks.push_back(exemptedNetworkAddressFromDictionary(*network));
        }
    }
    profile->setExemptedNetworks(std::move(networks));
    return profile;
}

std::optional<Dictionary> KavloUser::dictionaryFromProfile(const KavloProfilePtr& profile) {
    if (!profile) return std::nullopt;
    Dictionary d;
    putText(d, kProfileIdKey, profile->identifier());
    putText(d, kProfileNameKey, profile->name());
    if (Value age = profile->age(); !age.isNull()) d[kProfileAgeKey] = std::move(age);
    putText(d, kProfileThumbnailURLKey, profile->thumbnailURL());
    putText(d, kProfileThumbnailKey, profile->thumbnail());
    putText(d, kProfileTokenKey, profile->token());
    if (Array schedules = profile->dailySchedulesInformation(); !schedules.empty()) {
        d[kProfileSchedulesKey] = std::move(schedules);
    }
    putText(d, kProfileDashboardURLKey, profile->dashboardURL());
    if (auto networks = profile->exemptedNetworks(); !networks.empty()) {
        Array stored;
        for (const auto& network : networks) stored.emplace_back(dictionaryFromExemptedNetworkAddress(network));
        d[kProfileNetworksKey] = std::move(stored);
    }
    return d;
}

ExemptedNetworkAddress KavloUser::exemptedNetworkAddressFromDictionary(const Dictionary& d) {
    ExemptedNetworkAddress network;
    network.setAddress(integerFor(d, kNetworkAddressKey));
    network.setMask(integerFor(d, kNetworkMaskKey));
    network.setIntranetOnly(integerFor(d, kNetworkIntranetKey) != 0);
    return network;
}

Dictionary KavloUser::dictionaryFromExemptedNetworkAddress(const ExemptedNetworkAddress& network) {
    Dictionary d;
    d[kNetworkAddressKey] = network.address();
    d[kNetworkMaskKey] = network.mask();
    d[kNetworkIntranetKey] = network.intranetOnly();
    return d;
}

void KavloUser::setMacUserMapFromDictionary(const Dictionary& dictionary) {
    auto map = uidMapFromDictionary(dictionary, "user map");
    if (!map) return;
    WriterLock lock(dataMutex_);
    macUserProfileMap_ = std::move(map);
}

void KavloUser::setMacUserUUIDMapFromDictionary(const Dictionary& dictionary) {
    auto map = uidMapFromDictionary(dictionary, "user UUID map");
    if (!map) return;
    WriterLock lock(dataMutex_);
    macUserUUIDMap_ = std::move(map);
}

std::optional<std::int64_t> KavloUser::uidFromText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t n = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (n > (kMax - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return negative ? -n : n;
}

// --- Fields -----------------------------------------------------------------------------------

#define KAVLO_USER_FIELD(Type, getter, setter, member) \
    Type KavloUser::getter() const {                   \
        ReaderLock lock(dataMutex_);                   \
        return member;                                 \
    }                                                  \
    void KavloUser::setter(Type v) {                   \
        WriterLock lock(dataMutex_);                   \
        member = std::move(v);                         \
    }

KAVLO_USER_FIELD(Text, email, setEmail, email_)
KAVLO_USER_FIELD(Text, password, setPassword, password_)
KAVLO_USER_FIELD(Text, userAccountId, setUserAccountId, userAccountId_)
KAVLO_USER_FIELD(Text, userThumbnailURL, setUserThumbnailURL, userThumbnailURL_)
KAVLO_USER_FIELD(Text, userName, setUserName, userName_)
KAVLO_USER_FIELD(Text, migrationStatus, setMigrationStatus, migrationStatus_)
KAVLO_USER_FIELD(std::optional<KavloUser::LevelNames>, filterLevelIdToNameMappings, setFilterLevelIdToNameMappings,
                 filterLevelIdToNameMappings_)
KAVLO_USER_FIELD(OptError, syncError, setSyncError, syncError_)
KAVLO_USER_FIELD(std::optional<KavloUser::ProfileStore>, profiles, setProfiles, profiles_)
KAVLO_USER_FIELD(std::optional<Dictionary>, parentModeDict, setParentModeDict, parentModeDict_)
KAVLO_USER_FIELD(std::optional<UidMap>, macUserProfileMap, setMacUserProfileMap, macUserProfileMap_)
KAVLO_USER_FIELD(std::optional<UidMap>, macUserUUIDMap, setMacUserUUIDMap, macUserUUIDMap_)

#undef KAVLO_USER_FIELD

}  // namespace kavlo
