#include "service2/KavloService/SorvelAccountVariant.h"

#include <utility>

#include "platform/log/Log.h"
#include "service/KavloService/Accounts/KavloUserSteps.h"
#include "service/KavloService/WebServices/AccountBackend.h"

namespace kavlo {

namespace {

using Text = KavloUser::Text;

Text textFor(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

void putText(Dictionary& d, const char* key, const Text& value) {
    if (value) d[key] = *value;
}

// A summary's flag: a number other than 0, or true.
bool flagSet(const Dictionary& summary, const char* key) {
    auto it = summary.find(key);
    if (it == summary.end()) return false;
    if (it->second.isBool()) return *it->second.asBool();
    auto n = it->second.asNumber();
    return n && *n != 0;
}

}  // namespace

std::shared_ptr<const SorvelAccountVariant> SorvelAccountVariant::shared() {
    static const auto kVariant = std::make_shared<const SorvelAccountVariant>();
    return kVariant;
}

const KavloUser::LevelNames& SorvelAccountVariant::defaultFilterLevels() {
    static const KavloUser::LevelNames kLevels{{"4", "monitor"}, {"5", "strict"}, {"6", "moderate"}, {"7", "mature"}};
    return kLevels;
}

KavloProfilePtr SorvelAccountVariant::profileFromDictionary(const Dictionary& d, double) const {
    auto profile = std::make_shared<KavloProfile>();
    profile->setIdentifier(textFor(d, KavloUser::kProfileIdKey));
    profile->setName(textFor(d, KavloUser::kProfileNameKey));
    if (auto it = d.find(KavloUser::kProfileAgeKey); it != d.end() && it->second.isNumber()) {
        profile->setAge(it->second);
    }
    profile->setThumbnailURL(textFor(d, KavloUser::kProfileThumbnailURLKey));
    // The newer edition keeps a file's path under this key: only bytes are a picture here.
    if (auto it = d.find(KavloUser::kProfileThumbnailKey); it != d.end() && it->second.asData()) {
        profile->setThumbnailData(*it->second.asData());
    }
    profile->setFilteringLevel(textFor(d, KavloUser::kProfileLevelKey));
    profile->setToken(textFor(d, KavloUser::kProfileTokenKey));
    std::vector<ExemptedNetworkAddress> networks;
    if (auto it = d.find(KavloUser::kProfileNetworksKey); it != d.end() && it->second.isArray()) {
        for (const Value& item : *it->second.asArray()) {
            if (const Dictionary* network = item.asDictionary())
                networks.push_back(KavloUser::exemptedNetworkAddressFromDictionary(*network));
        }
    }
    profile->setExemptedNetworks(std::move(networks));
    return profile;
}

std::optional<Dictionary> SorvelAccountVariant::dictionaryFromProfile(const KavloProfilePtr& profile) const {
    if (!profile) return std::nullopt;
    Dictionary d;
    putText(d, KavloUser::kProfileIdKey, profile->identifier());
    putText(d, KavloUser::kProfileNameKey, profile->name());
    if (Value age = profile->age(); !age.isNull()) d[KavloUser::kProfileAgeKey] = std::move(age);
    putText(d, KavloUser::kProfileThumbnailURLKey, profile->thumbnailURL());
    if (auto picture = profile->thumbnailData()) d[KavloUser::kProfileThumbnailKey] = std::move(*picture);
    putText(d, KavloUser::kProfileLevelKey, profile->filteringLevel());
    putText(d, KavloUser::kProfileTokenKey, profile->token());
    if (auto networks = profile->exemptedNetworks(); !networks.empty()) {
        Array stored;
        for (const auto& network : networks) {
            stored.emplace_back(KavloUser::dictionaryFromExemptedNetworkAddress(network));
        }
        d[KavloUser::kProfileNetworksKey] = std::move(stored);
    }
    return d;
}

void SorvelAccountVariant::restore(KavloUser& user, const Dictionary& record) const {
    auto it = record.find(KavloUser::kFilterLevelMapKey);
    if (it == record.end() || !it->second.isDictionary()) {
        user.setFilterLevelIdToNameMappings(defaultFilterLevels());
        return;
    }
    // A stored map is taken as it is, an empty one too.
    KavloUser::LevelNames levels;
    for (const auto& [id, name] : *it->second.asDictionary()) {
        if (const std::string* text = name.asString()) levels[id] = *text;
    }
    user.setFilterLevelIdToNameMappings(std::move(levels));
}

void SorvelAccountVariant::persist(const KavloUser& user, Dictionary& record) const {
    Dictionary levels;
    for (const auto& [id, name] : user.filterLevelIdToNameMappings().value_or(defaultFilterLevels())) {
        levels[id] = name;
    }
    record[KavloUser::kFilterLevelMapKey] = std::move(levels);
}

void SorvelAccountVariant::takeLoginInfo(KavloUser& user, const WSLoginInfo& info, bool) const {
    // Also none: the last sign-in's word.
    user.setMigrationStatus(info.migrationStatus);
}

void SorvelAccountVariant::afterMerge(KavloUser& user, const std::vector<KavloProfilePtr>&) const {
    updateProfilesWithFilterLevel(user);
}

void SorvelAccountVariant::afterInteractiveLogin(KavloUser& user) const { updateGlobalFilterLevels(user); }

void SorvelAccountVariant::updateProfilesWithFilterLevel(KavloUser& user) {
    const auto& backend = user.webServices();
    if (!backend) return;
    std::weak_ptr<KavloUser> weak = user.weak_from_this();
    backend->getFilterSummaryForManagedUsers(std::nullopt, [weak](std::optional<Array> summaries, OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log::info("KavloUser: Error in updating profiles with Filter Levels");
            return;
        }
        if (!summaries) {
            log::info("KavloUser: Error in updating profiles with FilterLevels");
            return;
        }
        for (const Value& item : *summaries) {
            const Dictionary* summary = item.asDictionary();
            if (!summary) continue;
            auto id = summary->find("ManagedUserId");
            const std::string* child = id == summary->end() ? nullptr : id->second.asString();
            if (!child) continue;
            // Only what the parent chose by hand makes the level the parent's own.
            if (!flagSet(*summary, "CategoriesPresent") && !flagSet(*summary, "SocialMediaPresent") &&
                !flagSet(*summary, "VideosPresent"))
                continue;
            if (auto profile = self->kavloProfileForIdentifier(*child)) profile->setFilteringLevel(kCustomLevel);
        }
        if (self->currentLoginStatus() == KavloUser::kLoginSignedIn) self->persistData();
    });
}

void SorvelAccountVariant::updateGlobalFilterLevels(KavloUser& user) {
    const auto& backend = user.webServices();
    if (!backend) return;
    std::weak_ptr<KavloUser> weak = user.weak_from_this();
    backend->getGlobalFilterLevelsWithCompletionHandler(
        [weak](std::optional<std::map<std::string, std::string>> levels, OptError error) {
            auto self = weak.lock();
            if (!self) return;
            if (error || !levels) {
                log::info("KavloUser: Error in getting Filter Levels");
                return;
            }
            signin::onQueue(self->taskQueue(), [&] { self->setFilterLevelIdToNameMappings(std::move(*levels)); });
            // The map outlives a restart.
            self->persistData();
        });
}

std::string SorvelAccountVariant::levelName(const KavloUser& user, const KavloProfile& profile) {
    const auto level = profile.filteringLevel();
    if (!level) return kCustomLevel;
    const auto levels = user.filterLevelIdToNameMappings().value_or(defaultFilterLevels());
    auto named = levels.find(*level);
    return named == levels.end() ? std::string(kCustomLevel) : named->second;
}

}  // namespace kavlo
